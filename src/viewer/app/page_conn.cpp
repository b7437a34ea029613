/*
 * Senders put messages into out_ under mu_, and the writer thread takes them off one by one and
 * writes with the lock released, so a slow page delays senders only once the queue is full. The
 * connection ends either at once, through Close, or in turn, through a close item queued behind
 * the messages; both paths meet in Close, whose body runs once.
 */
#include "viewer/app/page_conn.h"

#include "core/base/bytes.h"
#include "core/base/log.h"

namespace quillmere::viewer::app {

PageConn::PageConn(std::unique_ptr<web::WebSocket> ws, PageConnSettings settings)
    : ws_(std::move(ws)), settings_(settings), ctx_(base::Context::Background().Child()) {
  writer_ = std::thread([this] { Write(); });
}

PageConn::~PageConn() {
  // Must precede the join: cancelling ctx_ is what gets the writer out of its wait.
  Close();
  writer_.join();
  ws_->Drop();
}

void PageConn::SendJson(const base::Json& value) {
  std::string text;
  try {
    text = base::WriteJson(value, base::kJsonSorted);
  } catch (...) {
    return;  // a value that can't be encoded is dropped
  }
  Queue(true, std::move(text));
}

bool PageConn::Queue(bool text, std::string bytes) {
  std::unique_lock lock(mu_);
  const bool room = ctx_.WaitFor(cv_, lock, settings_.room_wait,
                                 [&] { return out_.size() < settings_.capacity || closing_; });
  // Tested before room, so a closed connection refuses quietly and only a full queue is logged.
  if (ctx_.Done() || closing_) return false;
  if (!room) {
    lock.unlock();
    base::Log("viewer: the page isn't reading; dropping a message");
    return false;
  }
  out_.push_back({text, std::move(bytes), false});
  cv_.notify_all();
  return true;
}

size_t PageConn::Waiting() {
  std::lock_guard lock(mu_);
  return out_.size();
}

void PageConn::Close() {
  std::call_once(once_, [&] {
    ctx_.Cancel();
    ws_->CloseAsync(1000, "", settings_.write_limit, nullptr);
  });
}

void PageConn::CloseAfterQueued() {
  std::lock_guard lock(mu_);
  if (closing_) return;
  closing_ = true;
  // Skips the capacity check, so a full queue can't hold back the close.
  out_.push_back({false, {}, true});
  cv_.notify_all();
}

base::Result<web::Message> PageConn::Read() { return ws_->Read(ctx_); }

void PageConn::Write() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mu_);
      if (!ctx_.Wait(cv_, lock, [&] { return !out_.empty(); })) return;
      item = std::move(out_.front());
      out_.pop_front();
      // Senders waiting for room share cv_ with the writer.
      cv_.notify_all();
    }
    if (item.close) return Close();
    const auto deadline = base::Clock::now() + settings_.write_limit;
    if (!ws_->Write(ctx_, item.text, base::AsBytes(item.bytes), deadline)) return Close();
  }
}

}  // namespace quillmere::viewer::app
