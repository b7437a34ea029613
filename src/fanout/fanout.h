#pragma once
// Building blocks of the services that push state to phones: an outbox that
// keeps only the newest payload for a slow link, and a queue of functions that
// a service's own loop runs so that other tasks touch its state only there.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/loop.h"
#include "base/queue.h"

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

// Functions queued by any task and run, in queue order, by the owner's loop.
class Jobs {
 public:
  Jobs() = default;
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Queues fn; never blocks.
  void Do(std::function<void()> fn);
  // Signalled (one slot) when functions are queued; the owner's loop waits on
  // it beside its other events, then calls Run.
  base::Queue<char>& Ready() { return ready_; }
  // Runs every function queued so far on the calling task. Functions queued
  // meanwhile wait for the next Run; their Do left a signal for it.
  void Run();

 private:
  base::Queue<char> ready_{1};
  std::mutex mu_;
  std::vector<std::function<void()>> list_;
};

}  // namespace quillmere::fanout
