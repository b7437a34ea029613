#pragma once
// A private Avahi daemon for tests, in network, mount and process
// namespaces of its own (testdata/avahi-netns.sh), so nothing is announced
// on the machine's own interfaces; and avahi-browse run in that namespace.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::mdns::testing {

struct Seen {
  std::string name;
  int port = 0;
  std::vector<std::string> txt;
};

class PrivateAvahi {
 public:
  PrivateAvahi() {
    if (::geteuid() != 0) {
      why_not = "network namespaces need root";
      return;
    }
    for (const char* tool : {"unshare", "nsenter", "ip", "dbus-daemon", "dbus-send", "avahi-daemon", "avahi-browse"}) {
      if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
        why_not = std::string(tool) + " is not installed";
        return;
      }
    }
    temp_.emplace("qm-avahi");
    dir = temp_->str();
    bus = "unix:path=" + dir + "/bus";
    const std::string log = dir + "/harness.log";  // before fork: its child may not allocate
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
      ::execlp("unshare", "unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "sh",
               QM_MDNS_HARNESS, dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!std::filesystem::exists(dir + "/ready")) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_not = "the private Avahi daemon did not start:" + Logs();
        return;
      }
      if (std::chrono::steady_clock::now() > until) {
        why_not = "the private Avahi daemon did not answer within 15 s:" + Logs();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The namespace's first process is the child of unshare.
    auto children = base::ReadFile("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    if (children) inner_ = std::atoi(children->c_str());
  }
  ~PrivateAvahi() {
    if (pid_ > 0) {
      // The namespace's first process takes no SIGTERM; killing unshare kills it (--kill-child), and with it the rest.
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  std::string Logs() const {
    std::string out;
    for (const char* f : {"harness.log", "dbus.log", "avahi.log"}) {
      out += "\n--- " + std::string(f) + "\n" + base::ReadFile(dir + "/" + f).value_or("");
    }
    return out;
  }

  // The resolved services of a type as avahi-browse lists them, asked again
  // until done says yes or 10 s have passed.
  std::vector<Seen> Browse(const std::string& type, const std::function<bool(const std::vector<Seen>&)>& done) {
    std::vector<Seen> seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      seen = BrowseOnce(type);
      if (done(seen)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    return seen;
  }

  std::string why_not;  // empty when the daemon runs
  std::string dir, bus;

 private:
  std::optional<base::TempDir> temp_;
  std::vector<Seen> BrowseOnce(const std::string& type) {
    const std::string enter = inner_ > 0 ? "nsenter --net=/proc/" + std::to_string(inner_) + "/ns/net " : "";
    const std::string cmd = "DBUS_SYSTEM_BUS_ADDRESS='" + bus + "' " + enter + "avahi-browse -rpt " + type + " 2>&1";
    std::vector<Seen> out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.rfind("=;", 0) != 0) continue;
      std::vector<std::string> f;
      size_t s = 0;
      for (int i = 0; i < 9; ++i) {
        const size_t semi = line.find(';', s);
        f.push_back(line.substr(s, semi - s));
        s = semi == std::string::npos ? line.size() : semi + 1;
      }
      Seen one;
      one.name = Unescape(f[3]);
      one.port = std::atoi(f[8].c_str());
      // The TXT items: each in double quotes, separated by spaces, listed
      // last first (Avahi's string lists grow at the front).
      const std::string rest = line.substr(std::min(s, line.size()));
      for (size_t q = rest.find('"'); q != std::string::npos; q = rest.find('"', q)) {
        const size_t close = rest.find('"', q + 1);
        if (close == std::string::npos) break;
        one.txt.push_back(rest.substr(q + 1, close - q - 1));
        q = close + 1;
      }
      std::reverse(one.txt.begin(), one.txt.end());
      out.push_back(one);
    }
    return out;
  }

  // avahi-browse escapes a name's label: "\\." and "\\\\" for the dot and the
  // backslash, \DDD (decimal) for other unusual characters.
  static std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\' || i + 1 >= s.size()) {
        out += s[i];
      } else if (i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        out += static_cast<char>(std::atoi(s.substr(i + 1, 3).c_str()));
        i += 3;
      } else {
        out += s[++i];
      }
    }
    return out;
  }

  pid_t pid_ = -1;
  int inner_ = 0;
};

}  // namespace quillmere::mdns::testing
