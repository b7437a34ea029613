#pragma once
// A loopback address whose connects are never answered, offline: a listener
// with no room in its queue of connections, filled by one that is never
// accepted, so the system drops every further SYN and a dial to it waits
// until it is given up. Linux only: it reads the kernel's socket table.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"

namespace quillmere::wire::testing {

class Unanswered {
 public:
  Unanswered() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    // The one place in the queue: a connection nobody accepts.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(base::Eventually([&] { return Queued() >= 1; })) << "the listener's queue never filled";
  }
  ~Unanswered() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // A connect to the listener is under way (its SYN sent, unanswered).
  bool Dialled() const { return Count(kSynSent, false) > 0; }

 private:
  static constexpr int kSynSent = 0x02, kListen = 0x0A;

  // Connections waiting in the listener's queue.
  int Queued() const { return Count(kListen, true); }

  // Rows of the IPv4 table in state `st` whose local (or, when !local, remote)
  // port is this listener's; for the listener itself the count of its queue.
  int Count(int st, bool local) const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    int n = 0;
    while (std::getline(table, line)) {
      std::istringstream row(line);
      std::string slot, here, there, state, queues;
      row >> slot >> here >> there >> state >> queues;
      const std::string& end = local ? here : there;
      const auto colon = end.find(':');
      if (colon == std::string::npos || std::stoi(state, nullptr, 16) != st) continue;
      if (std::stoi(end.substr(colon + 1), nullptr, 16) != port_) continue;
      // "tx:rx"; a listener's rx is the length of its queue.
      n += st == kListen ? std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16) : 1;
    }
    return n;
  }

  int listener_ = -1, filler_ = -1;
  int port_ = 0;
};

}  // namespace quillmere::wire::testing
