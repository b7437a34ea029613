#pragma once
// The outbox of the services that push state to phones: it keeps only the
// newest payload for a slow link.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/base/loop.h"

namespace quillmere::fanout {

// Payload bytes are shared, not copied: whoever puts them gives up the right
// to change them.
using Payload = std::shared_ptr<const std::vector<uint8_t>>;
using SendFunc = std::function<base::Status(std::span<const uint8_t>)>;

// Stands between one service and one phone link. Put never waits; the
// newest payload goes out on a strand of the shared loop, so a slow link
// gets fewer updates instead of a backlog, and an idle outbox costs no thread.
class Outbox {
 public:
  static std::unique_ptr<Outbox> New(SendFunc send, base::Loop& loop = base::Loop::Shared());
  // Closes the outbox and waits for a send already in progress, unless that
  // send is what drops it.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Offers the newest payload, replacing one still waiting; ignored once closed.
  void Put(Payload payload);
  // Drops any waiting payload; nothing goes out after the send in progress,
  // if any; never blocks.
  void Close();

 private:
  struct State {
    SendFunc send;
    std::mutex mu;
    std::condition_variable cv;
    Payload next;
    bool queued = false;   // a delivery is posted
    bool sending = false;  // a delivery is in send
    bool closed = false;
  };
  Outbox(SendFunc send, base::Loop& loop);
  static void Deliver(const std::shared_ptr<State>& state);

  base::Loop::Strand strand_;
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::fanout
