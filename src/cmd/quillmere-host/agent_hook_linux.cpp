/*
 * Supplies the Linux side of the hook's platform calls: the parent process and its start time from
 * /proc, a check on what standard input is, and a read of it bounded by a deadline. The functions
 * share no state. Failures come back as zeros, true or nothing, in that order.
 */
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>
#include <string>

#include "cmd/quillmere-host/agent_hook.h"

namespace quillmere::cmd::platform {

ParentProcess Parent() {
  ParentProcess p;
  p.pid = ::getppid();
  // Field 22 of /proc/PID/stat is the start in clock ticks after boot; the
  // name (field 2) may hold spaces, so fields are counted after its ")".
  std::ifstream stat("/proc/" + std::to_string(p.pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The last ")" is taken because the name may contain one itself; skipping it and the space after
  // it makes field 3 the first one read.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return p;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) ticks = std::stoull(field);
  std::ifstream boot_stat("/proc/stat");
  std::string line;
  long long boot = 0;
  while (std::getline(boot_stat, line))
    if (line.rfind("btime ", 0) == 0) boot = std::stoll(line.substr(6));
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Boot time plus ticks over the tick rate: 1700000000 and 12345 ticks at 100 per second give
  // 1700000123.45.
  if (boot > 0 && hz > 0 && ticks > 0) p.start = static_cast<double>(boot) + static_cast<double>(ticks) / hz;
  return p;
}

bool InputIsTerminal() {
  struct stat st {};
  // Any character device counts, so /dev/null is also left unread.
  return ::fstat(0, &st) != 0 || S_ISCHR(st.st_mode);
}

std::optional<std::string> ReadStandardInput(size_t most, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::string data;
  char buf[65536];
  for (;;) {
    // The time left is worked out anew on each pass from one fixed deadline, so input that
    // trickles in can't stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    // End of input is the one successful way out; data that has arrived without it is discarded at
    // the deadline.
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > most) return std::nullopt;
  }
}

}  // namespace quillmere::cmd::platform
