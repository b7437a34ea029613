#pragma once
// The host's DNS-SD announcement over multicast DNS, so that phones on the
// same network find the computer without an address: through the system's
// own DNS-SD registration on Windows, through the Avahi daemon on Linux.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::mdns {

inline constexpr const char* kServiceType = "_pemberlock._tcp";

// "\" as "\\" and "." as "\.", so a dot in a name does not split its DNS label.
std::string Escape(std::string_view name);
// A TXT item split at its first "=": an item without one is a key with an empty value.
std::pair<std::string, std::string> SplitTxt(std::string_view item);
// The host's five TXT items, in order.
std::vector<std::string> HostTxt(const std::string& host_id, const std::string& name, const std::string& os);

// One announcement in force.
class Service {
 public:
  virtual ~Service() = default;
  // Withdraws the announcement; a second call does nothing.
  virtual void Close() = 0;
};

// Announces name (unescaped) as a service of the type on the port with the
// TXT items ("key=value"), waiting at most 10 s for the system's answer.
base::Result<std::unique_ptr<Service>> Register(const std::string& name, const std::string& type, int port,
                                                const std::vector<std::string>& txt);

}  // namespace quillmere::mdns
