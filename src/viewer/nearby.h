#pragma once
// Computers on the local network that announce themselves by multicast DNS:
// one short browse from an ordinary UDP port, and the cache of the hosts
// heard in the last 20 seconds that the page lists and links dial.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"
#include "core/base/json.h"

namespace quillmere::viewer {

// One host heard on the network.
struct Nearby {
  std::string id;    // 32 lower-case hex digits
  std::string name;
  std::string os;
  bool cpace = false;
  std::vector<std::string> addresses;
  int port = 52701;
  base::Time seen{};

  // "address:port" for each address, an IPv6 address in brackets.
  std::vector<std::string> Endpoints() const;
  // {"addresses", "id", "name", "os" (left out when empty), "port"}.
  base::Json ToJson() const;
  bool operator==(const Nearby&) const = default;
};

struct BrowseOptions {
  base::Duration window = std::chrono::milliseconds(1500);
  // Where the queries go: the mDNS group by default.
  std::string group = "224.0.0.251";
  int port = 5353;
};

// One browse: the hosts found, sorted by name; an error only when the socket
// cannot be opened or the first query cannot be sent.
base::Result<std::vector<Nearby>> Browse(const BrowseOptions& options = {});

class Discovery {
 public:
  using BrowseFn = std::function<base::Result<std::vector<Nearby>>()>;
  // changed runs after a refresh that changed who is listed. browse: Browse() by default.
  explicit Discovery(std::function<void()> changed, BrowseFn browse = nullptr,
                     std::function<base::Time()> now = nullptr);

  void Refresh();
  std::vector<Nearby> List() const;
  std::vector<std::string> Endpoints(std::string_view id) const;

 private:
  std::string KeyLocked() const;

  const std::function<void()> changed_;
  const BrowseFn browse_;
  const std::function<base::Time()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Nearby, std::less<>> found_;
};

}  // namespace quillmere::viewer
