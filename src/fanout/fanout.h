#pragma once
// Building blocks of the services that push state to phones: an outbox that
// keeps only the newest payload for a slow link, and a queue of functions that
// a service's own loop runs so that other tasks touch its state only there.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/queue.h"

namespace quillmere::fanout {

// Payload bytes are shared, not copied: whoever puts them gives up the right
// to change them.
using Payload = std::shared_ptr<const std::vector<uint8_t>>;
using SendFunc = std::function<base::Status(std::span<const uint8_t>)>;

// Stands between one service and one phone link. Put never waits; one sender
// task delivers the newest payload, so a slow link gets fewer updates instead
// of a backlog.
class Outbox {
 public:
  // Starts the sender task.
  static std::unique_ptr<Outbox> New(SendFunc send);
  // Closes the outbox and joins its sender task, which may mean waiting for a
  // send already in progress.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Offers the newest payload, replacing one still waiting; ignored once closed.
  void Put(Payload payload);
  // Drops any waiting payload and ends the sender task after the send in
  // progress, if any; never blocks.
  void Close();

 private:
  explicit Outbox(SendFunc send);
  void SenderLoop();
  void Poke() { wake_.Push(0); }

  SendFunc send_;
  base::Queue<char> wake_{1};
  std::mutex mu_;
  Payload next_;
  bool waiting_ = false;
  bool closed_ = false;
  std::thread sender_;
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
