#pragma once
// The host's side of moving a relayed link onto a direct path: it answers
// the phone's offer, runs one attempt per link (at most eight on the host),
// follows the phone's switch at the moment that keeps every record in order,
// and lifts the relay's picture limits a while after the move. The phone
// leads; the host gives up only on its own failures.

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/base/loop.h"
#include "core/base/tasks.h"
#include "host/config.h"

namespace quillmere::host {

class Link;

// "%d candidates, nat %s" of a description, or "unreadable".
std::string Describe(std::span<const uint8_t> description);
// The text without control characters, cut to at most n bytes on a character boundary.
std::string LogWords(std::string_view text, size_t n);

class Upgrade {
 public:
  static constexpr int kMaxAttempts = 8;

  // raise: lifts the running picture's ceiling for a link whose limits were lifted.
  // Its timers run on loop while life lasts.
  Upgrade(const Config& cfg, base::Loop& loop, const base::Lifetime& life, base::TaskGroup& tasks,
          std::function<void(const std::shared_ptr<Link>&)> raise);

  // DIRECT_OFFER, DIRECT_GIVE_UP from the phone.
  void Offer(const std::shared_ptr<Link>& link, std::span<const uint8_t> payload);
  void GaveUp(const std::shared_ptr<Link>& link, std::span<const uint8_t> payload);
  // DIRECT_SWITCH: the link's reads wait until `done`; a failure ends the link.
  void Switched(const std::shared_ptr<Link>& link, std::function<void(base::Status)> done);

  int Running();

 private:
  struct Attempt;
  void Run(std::shared_ptr<Link> link, std::shared_ptr<Attempt> a, base::Bytes offer);
  base::Status Follow(const std::shared_ptr<Link>& link);
  void Failed(const std::shared_ptr<Link>& link, const std::shared_ptr<Attempt>& a,
              const std::shared_ptr<DirectPath>& path, const std::string& why);
  void Finish(const Link* link, const std::shared_ptr<Attempt>& a);
  void LiftAfter(const std::shared_ptr<Link>& link);

  const Config& cfg_;
  base::Loop& loop_;
  const base::Lifetime& life_;
  base::TaskGroup& tasks_;
  const std::function<void(const std::shared_ptr<Link>&)> raise_;
  // The links' direct locks in one: each link's attempt, its outcome, and the count.
  std::mutex mu_;
  std::map<const Link*, std::shared_ptr<Attempt>> attempts_;
  int running_ = 0;
};

}  // namespace quillmere::host
