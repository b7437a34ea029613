#include "wire/socket.h"

#include <charconv>
#include <climits>

namespace quillmere::wire::socket_internal {

base::Result<HostPort> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Failf("address %s: missing port", address);
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return base::Failf("address %s: bad brackets", address);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Failf("address %s: too many colons", address);
  }
  int number = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 0 ||
      number > 65535) {
    return base::Failf("address %s: bad port", address);
  }
  return HostPort{std::string(host), number};
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

int PollTimeout(base::Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left = deadline - base::Clock::now();
  if (left <= base::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : int(ms);
}

}  // namespace quillmere::wire::socket_internal
