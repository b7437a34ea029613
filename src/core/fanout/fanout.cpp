#include "core/fanout/fanout.h"

#include <utility>

namespace quillmere::fanout {

std::unique_ptr<Outbox> Outbox::New(SendFunc send, base::Loop& loop) {
  return std::unique_ptr<Outbox>(new Outbox(std::move(send), loop));
}

Outbox::Outbox(SendFunc send, base::Loop& loop) : strand_(loop.NewStrand()), state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

Outbox::~Outbox() {
  Close();
  // A send that drops its own outbox cannot wait for itself; its delivery
  // holds the state and sends nothing more.
  if (strand_.running_in_this_thread()) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->sending; });
}

void Outbox::Put(Payload payload) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->next = std::move(payload);
  if (std::exchange(state_->queued, true)) return;
  boost::asio::post(strand_, [s = state_] { Deliver(s); });
}

void Outbox::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->next.reset();
}

void Outbox::Deliver(const std::shared_ptr<State>& s) {
  Payload payload;
  {
    std::lock_guard lock(s->mu);
    s->queued = false;
    if (s->closed || !s->next) return;
    payload = std::move(s->next);
    s->next.reset();
    s->sending = true;
  }
  // The link reports and handles its own failures.
  (void)s->send(std::span<const uint8_t>(payload->data(), payload->size()));
  {
    std::lock_guard lock(s->mu);
    s->sending = false;
  }
  s->cv.notify_all();
}

}  // namespace quillmere::fanout
