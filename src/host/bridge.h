#pragma once
// The worker bridge's state: in the service's per-session host, the joined
// worker to which each link's feature records are lent; in the user's
// worker, the pipe to the per-session host and the notes it carries. One
// lock (the bridge lock) guards it; each joined worker has its own lock for
// its words and link numbers, and the two are never held together.

#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "host/feature.h"
#include "host/workbridge/messages.h"
#include "host/workbridge/pipe.h"
#include "net/wire/framer.h"

namespace quillmere::host {

class Link;

// One worker joined to the per-session host.
struct JoinedWorker {
  explicit JoinedWorker(std::unique_ptr<workbridge::WorkPipe> p) : pipe(std::move(p)) {}
  const std::unique_ptr<workbridge::WorkPipe> pipe;

  std::mutex mu;  // guards the fields below
  std::vector<std::string> caps;
  bool pastes = false;
  std::map<uint32_t, std::weak_ptr<Link>> links;
  uint32_t next = 0;

  // Takes in a hello's words (filtered) and paste ability.
  base::Status Hello(std::span<const uint8_t> payload);
};

// The record kinds the bridge carries for a worker that runs some features:
// to it, the phones' records those features take or read; back from it, the
// records they send. Anything else stays with the per-session host, or is
// dropped when the worker sends it.
struct Carried {
  std::bitset<256> to_worker, from_worker;
};
Carried CarriedFor(std::span<const Declared> features);

struct Workers {
  // Set before any link is served, read without the lock.
  Carried carried;

  std::mutex mu;  // the bridge lock

  // The per-session host's side.
  std::shared_ptr<JoinedWorker> w;
  uint64_t gen = 0;
  std::map<Link*, std::weak_ptr<Link>> links;  // between delegate and undelegate
  int mailing = 0;                             // worker notes whose outcome is not known yet

  // Held while a link's standing is looked at and told, so that the worker
  // hears each link's standings in the order they happened.
  std::mutex telling;

  // The worker's side.
  std::shared_ptr<workbridge::WorkPipe> pipe;
  // The lent links' standings, as the per-session host told them.
  std::weak_ptr<Link> watcher;
  std::vector<std::weak_ptr<Link>> controlling;
  std::map<uint32_t, std::function<void(bool)>> mailed;
  uint32_t notes = 0;
};

// A link's share of the bridge, under the bridge lock.
struct Lent {
  std::shared_ptr<JoinedWorker> to;  // the worker it is lent to
  uint32_t id = 0;  // its number in that worker; in the worker, the number it was lent under
  uint64_t gen = 0;  // the generation its handshake told the phone about
  bool told = false;  // whether the worker has heard its standing, and which
  workbridge::RoleMsg role;
};

// The framer of a link lent to the worker: records come from the per-session
// host through a queue of 64, and go back through the pipe.
class WorkLink final : public wire::Framer {
 public:
  static constexpr size_t kQueue = 64;
  WorkLink(std::shared_ptr<workbridge::WorkPipe> pipe, uint32_t id) : pipe_(std::move(pipe)), id_(id) {}

  base::Status Close() override;
  base::Result<base::Bytes> ReadFrame() override;
  void SetMaxFrame(int64_t) override {}
  base::Status SetReadDeadline(base::Clock::time_point) override { return base::Ok(); }
  base::Status WriteFrame(std::span<const uint8_t> body) override;

  // Queues a record for the link's reader, waiting while the queue is full;
  // dropped once the worker's side of the link has ended.
  void Put(base::Bytes record);
  // No more records: the reader sees the end once the queue is empty.
  void CloseIn();

 private:
  const std::shared_ptr<workbridge::WorkPipe> pipe_;
  const uint32_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Bytes> in_;
  bool in_closed_ = false;
  bool gone_ = false;
};

}  // namespace quillmere::host
