#pragma once
// One attached viewer page: its websocket, the bounded queue every part of
// the viewer sends through, and the one writer task that empties it, so
// writes never interleave and keep the order they were queued in.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/context.h"
#include "core/base/json.h"
#include "net/web/web.h"

namespace quillmere::viewer::app {

struct PageConnSettings {
  size_t capacity = 256;
  base::Duration room_wait = std::chrono::seconds(2);     // a sender waits this long for room
  base::Duration write_limit = std::chrono::seconds(5);   // one write to the page
};

class PageConn {
 public:
  // Starts the writer; the connection owns the socket from now on.
  PageConn(std::unique_ptr<web::WebSocket> ws, PageConnSettings settings = {});
  // Closes the connection and joins its writer.
  ~PageConn();
  PageConn(const PageConn&) = delete;
  PageConn& operator=(const PageConn&) = delete;

  // A value as a JSON text message, keys sorted.
  void SendJson(const base::Json& value);
  // Waits for room up to the setting; false when it never came or the connection is closed.
  bool Queue(bool text, std::string bytes);
  // Messages waiting for the writer.
  size_t Waiting();
  // Ends the connection at once: queued messages are dropped. Any number of times, from any task.
  void Close();
  // Ends it once the messages queued so far have been written.
  void CloseAfterQueued();

  // The next message from the page; fails once the connection is closed.
  base::Result<web::Message> Read();
  void SetReadLimit(uint64_t n) { ws_->SetReadLimit(n); }

 private:
  struct Item {
    bool text = false;
    std::string bytes;
    bool close = false;  // the queued close of CloseAfterQueued
  };
  void Write();

  std::unique_ptr<web::WebSocket> ws_;
  const PageConnSettings settings_;
  base::Context ctx_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> out_;
  bool closing_ = false;  // a queued close: nothing more is taken
  std::once_flag once_;
  std::thread writer_;
};

}  // namespace quillmere::viewer::app
