#include "wire/moving.h"

namespace quillmere::wire {

Moving::Moving(std::shared_ptr<Framer> relay, base::Duration grace)
    : relay_(std::move(relay)), grace_(grace), reads_(relay_), writes_(relay_) {}

Moving::~Moving() {
  stop_.Cancel();
  (void)relay_->Close();  // ends the relay watch
  tasks_.Wait();
}

base::Status Moving::CloseFramer(Framer& f, uint64_t code) {
  if (auto* c = f.AsClosesWithCode()) return c->CloseWith(code);
  return f.Close();
}

base::Status Moving::CloseWith(uint64_t code) {
  std::shared_ptr<Framer> direct;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    code_ = code;
    direct = direct_;
  }
  if (direct) (void)CloseFramer(*direct, code);
  return relay_->Close();
}

base::Result<base::Bytes> Moving::ReadFrame() {
  std::shared_ptr<Framer> reads;
  {
    std::lock_guard lock(mu_);
    reads = reads_;
  }
  auto frame = reads->ReadFrame();
  if (!frame) {
    std::lock_guard lock(mu_);
    if (broken_) return base::Fail(*broken_);
  }
  return frame;
}

base::Status Moving::WriteFrame(std::span<const uint8_t> body) {
  std::shared_ptr<Framer> writes;
  {
    std::lock_guard lock(mu_);
    writes = writes_;
  }
  return writes->WriteFrame(body);
}

base::Status Moving::SetReadDeadline(base::Clock::time_point t) {
  std::shared_ptr<Framer> reads;
  {
    std::lock_guard lock(mu_);
    reads = reads_;
  }
  return reads->SetReadDeadline(t);
}

void Moving::SetMaxFrame(int64_t n) {
  std::shared_ptr<Framer> direct;
  {
    std::lock_guard lock(mu_);
    max_ = n;
    direct = direct_;
  }
  relay_->SetMaxFrame(n);
  if (direct) direct->SetMaxFrame(n);
}

uint64_t Moving::Received() {
  std::shared_ptr<Framer> reads;
  {
    std::lock_guard lock(mu_);
    reads = reads_;
  }
  auto* counter = reads->AsCountsReceived();
  return counter ? counter->Received() : 0;
}

std::pair<bool, bool> Moving::Moved() {
  std::lock_guard lock(mu_);
  return {reads_ != relay_, writes_ != relay_};
}

void Moving::Take(const std::shared_ptr<Framer>& direct) {
  if (direct_ == direct) return;
  direct_ = direct;
  if (max_ > 0) direct->SetMaxFrame(max_);
  if (closed_) {
    const uint64_t code = code_;
    tasks_.Spawn([direct, code] { (void)CloseFramer(*direct, code); });
  }
}

void Moving::MoveReads(std::shared_ptr<Framer> direct) {
  bool both;
  {
    std::lock_guard lock(mu_);
    Take(direct);
    reads_ = direct;
    both = writes_ == direct;
  }
  tasks_.Spawn([this] { WatchRelay(); });
  if (both) RetireAfterGrace();
}

void Moving::MoveWrites(std::shared_ptr<Framer> direct) {
  bool both;
  {
    std::lock_guard lock(mu_);
    Take(direct);
    writes_ = direct;
    both = reads_ == direct;
  }
  if (both) RetireAfterGrace();
}

void Moving::RetireAfterGrace() {
  const base::Duration grace = std::max(grace_, base::Duration(0));
  tasks_.Spawn([this, grace] {
    (void)stop_.SleepFor(grace);
    (void)relay_->Close();
  });
}

void Moving::WatchRelay() {
  (void)relay_->SetReadDeadline(kNoDeadline);
  auto frame = relay_->ReadFrame();
  if (!frame) return;
  {
    std::lock_guard lock(mu_);
    broken_ = base::Error("a record came on the relay after DIRECT_SWITCH");
  }
  (void)CloseWith(3);
}

}  // namespace quillmere::wire
