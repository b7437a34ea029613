#pragma once
// The roster of links: those still in their handshake, capped so that peers
// that never finish cannot crowd real phones out, and the established ones,
// with pausing and the host's closing.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace quillmere::host {

class Link;

class Roster {
 public:
  // The largest number of links still in their handshake; a new one closes the oldest.
  static constexpr size_t kMaxHandshakes = 64;

  // A new link starts its handshake; returns the one to close when there are too many.
  std::shared_ptr<Link> Arrived(const std::shared_ptr<Link>& link);
  // The link's handshake is over, however it ended.
  void Handshaken(const Link* link);

  enum class Admission { kAdded, kPaused, kClosing };
  Admission Add(const std::shared_ptr<Link>& link);
  // Takes the link off; false when it was not on.
  bool Remove(const Link* link);
  // The established links the test accepts (all without one).
  std::vector<std::shared_ptr<Link>> Matching(const std::function<bool(Link&)>& test = {});
  // Every link, established or still in its handshake.
  std::vector<std::shared_ptr<Link>> All();

  void SetPaused(bool on);
  bool Paused();
  // From now on no link joins.
  void Closing();

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<Link>> links_;
  std::list<std::shared_ptr<Link>> handshaking_;  // oldest first
  bool paused_ = false;
  bool closing_ = false;
};

}  // namespace quillmere::host
