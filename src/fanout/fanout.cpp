#include "fanout/fanout.h"

#include <utility>

namespace quillmere::fanout {

std::unique_ptr<Outbox> Outbox::New(SendFunc send) {
  std::unique_ptr<Outbox> box(new Outbox(std::move(send)));
  box->sender_ = std::thread([raw = box.get()] { raw->SenderLoop(); });
  return box;
}

Outbox::Outbox(SendFunc send) : send_(std::move(send)) {}

Outbox::~Outbox() {
  Close();
  if (!sender_.joinable()) return;
  // A send that drops its own outbox cannot wait for itself.
  if (sender_.get_id() == std::this_thread::get_id()) {
    sender_.detach();
  } else {
    sender_.join();
  }
}

void Outbox::Put(Payload payload) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    next_ = std::move(payload);
    waiting_ = true;
  }
  Poke();
}

void Outbox::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    next_.reset();
    waiting_ = false;
  }
  Poke();
}

void Outbox::SenderLoop() {
  const base::Context ctx = base::Context::Background();
  for (;;) {
    if (!wake_.Pop(ctx)) return;
    Payload payload;
    bool waiting = false;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      payload = std::move(next_);
      next_.reset();
      waiting = std::exchange(waiting_, false);
      closed = closed_;
    }
    if (closed) return;
    if (waiting && payload) {
      // The link reports and handles its own failures.
      (void)send_(std::span<const uint8_t>(payload->data(), payload->size()));
    }
  }
}

void Jobs::Do(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(fn));
  }
  ready_.Push(0);
}

void Jobs::Run() {
  std::vector<std::function<void()>> list;
  {
    std::lock_guard lock(mu_);
    list.swap(list_);
  }
  for (auto& fn : list) fn();
}

}  // namespace quillmere::fanout
