#pragma once
// The roster of links: those still in their handshake, capped so that peers
// that never finish cannot crowd real phones out, and the established ones,
// with pausing and the host's closing.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quillmere::host {

class Link;

class Roster {
 public:
  // The most links still in their handshake, in all and from one source
  // (an address, or the relay). Past either, a new link makes room by
  // dropping the oldest of the source that holds the most, one that has not
  // yet said hello if it has any: a flood from one place crowds out only itself.
  static constexpr size_t kMaxHandshakes = 1024;
  static constexpr size_t kMaxPerSource = 32;

  // A new link from the source starts its handshake; returns the link to drop, if one must go.
  std::shared_ptr<Link> Arrived(const std::shared_ptr<Link>& link, const std::string& source);
  // The link's client hello came.
  void Greeted(const Link* link);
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
  struct Waiting {
    std::shared_ptr<Link> link;
    std::string source;
    bool greeted = false;
  };
  std::list<Waiting> handshaking_;  // oldest first
  bool paused_ = false;
  bool closing_ = false;
};

}  // namespace quillmere::host
