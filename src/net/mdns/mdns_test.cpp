/*
 * Tests the string helpers by plain comparison, and Waiters with a second thread playing the
 * system's completion call. Nothing is announced, so neither a daemon nor the Windows DNS service
 * is needed.
 */
#include "net/mdns/mdns.h"

#include <thread>

#include <gtest/gtest.h>

#include "net/mdns/waiters.h"

namespace quillmere::mdns {
namespace {

TEST(Mdns, EscapeAndTxtItems) {
  EXPECT_EQ(Escape("Desk"), "Desk");
  EXPECT_EQ(Escape("Desk.local"), "Desk\\.local");
  EXPECT_EQ(Escape("a\\b"), "a\\\\b");
  EXPECT_EQ(Escape(""), "");
  EXPECT_EQ(SplitTxt("id=1=2"), (std::pair<std::string, std::string>{"id", "1=2"}));
  EXPECT_EQ(SplitTxt("flag"), (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(SplitTxt("n="), (std::pair<std::string, std::string>{"n", ""}));
  EXPECT_EQ(HostTxt("abc", "Desk", ""), (std::vector<std::string>{"id=abc", "v=1", "n=Desk", "os=linux", "m=2"}));
  EXPECT_EQ(HostTxt("abc", "Desk", "windows")[3], "os=windows");
}

TEST(Mdns, CompletionsReachOnlyTheirWaiter) {
  internal::Waiters w;
  auto [a, slot_a] = w.Wait();
  auto [b, slot_b] = w.Wait();
  EXPECT_NE(a, b);
  // The status may come before or after Take starts to wait; it must return 7 in both cases.
  std::thread system([&, b = b] { w.Deliver(b, 7); });
  EXPECT_EQ(slot_b->Take(std::chrono::seconds(5)), 7u);
  system.join();
  // Status 7 went to b's slot, so the wait on a's slot times out empty.
  EXPECT_FALSE(slot_a->Take(std::chrono::milliseconds(1)));
  // A full slot drops a second status; a number no longer waited for drops it too.
  w.Deliver(a, 1);
  w.Deliver(a, 2);
  EXPECT_EQ(slot_a->Take(std::chrono::milliseconds(1)), 1u);
  EXPECT_FALSE(slot_a->Take(std::chrono::milliseconds(1)));
  w.Done(a);
  w.Deliver(a, 3);
  EXPECT_FALSE(slot_a->Take(std::chrono::milliseconds(1)));
  EXPECT_EQ(w.Find(a), nullptr);
}

}  // namespace
}  // namespace quillmere::mdns
