// The Linux announcement, seen by avahi-browse through a private Avahi
// daemon in a network namespace of the test's own (testdata/avahi-netns.sh).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "net/mdns/avahi_testing.h"
#include "net/mdns/mdns.h"

namespace quillmere::mdns {
namespace {

using namespace std::chrono_literals;

TEST(MdnsLinux, TheAnnouncementIsSeenInTheNamespace) {
  testing::PrivateAvahi avahi;
  if (!avahi.why_not.empty()) GTEST_SKIP() << avahi.why_not;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", avahi.bus.c_str(), 1);

  // The empty os becomes "linux", and the dot in the name must survive the trip unescaped.
  const std::vector<std::string> txt = HostTxt("0123456789abcdef0123456789abcdef", "Desk.1 PC", "");
  auto svc = Register("Desk.1 PC", kServiceType, 52701, txt);
  ASSERT_TRUE(svc) << svc.error().message() << avahi.Logs();
  const auto seen = avahi.Browse(kServiceType, [](const auto& s) { return !s.empty(); });
  ASSERT_FALSE(seen.empty()) << avahi.Logs();
  // The service isn't tied to one interface or protocol, so it may be seen more than once; each
  // sighting must match.
  for (const auto& s : seen) {
    EXPECT_EQ(s.name, "Desk.1 PC");
    EXPECT_EQ(s.port, 52701);
    EXPECT_EQ(s.txt, txt);
  }

  (*svc)->Close();
  (*svc)->Close();
  // The second Close found poll_ null and returned; the service must now be gone from the network.
  EXPECT_TRUE(avahi.Browse(kServiceType, [](const auto& s) { return s.empty(); }).empty());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(MdnsLinux, WithoutTheDaemonRegisteringFails) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qm-bus", 1);
  // No bus answers at this path, so the client can't be made and Register fails before its 10 s
  // wait.
  auto svc = Register("Desk", kServiceType, 52701, {});
  ASSERT_FALSE(svc);
  // Only the prefix is fixed; the rest is Avahi's own text for the error.
  EXPECT_EQ(svc.error().message().rfind("the system's Avahi daemon: ", 0), 0u) << svc.error().message();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace quillmere::mdns
