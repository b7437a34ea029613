#include "platform/linux/linuxscreen/slot.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <vector>

namespace quillmere::linuxscreen {
namespace {

using namespace std::chrono_literals;

// Buffers of a stream that counts which came back, each a 2 × 2 picture of one byte value.
struct Stream {
  explicit Stream(Slot& slot) {
    for (size_t i = 0; i < mem.size(); ++i) mem[i].fill(uint8_t(i + 1));
    slot.SetGiveBack([this](Slot::Buffer b) { back.push_back(Index(b)); });
  }
  Slot::Buffer Buf(int i) { return &mem[size_t(i)]; }
  int Index(Slot::Buffer b) const { return int(static_cast<std::array<uint8_t, 16>*>(b) - mem.data()); }
  Picture Pic(int i) { return Picture{.data = mem[size_t(i)].data(), .w = 2, .h = 2, .stride = 8}; }
  std::array<std::array<uint8_t, 16>, 4> mem{};
  std::vector<int> back;  // the buffers given back, in order
};

std::optional<Picture> Take(Slot& slot, bool& again) {
  std::lock_guard lock(slot.mu);
  return slot.TakeLocked(again);
}
void Done(Slot& slot) {
  std::lock_guard lock(slot.mu);
  slot.DoneLocked();
}

// A buffer goes back once a newer picture replaced it, whether the encoder
// took it (then at the next take) or not (then at once), and never twice;
// with nothing new the last picture is read again.
TEST(LinuxScreenSlot, EachBufferGoesBackOnceItIsReplaced) {
  Slot slot;
  Stream s(slot);
  bool again = false;
  EXPECT_FALSE(Take(slot, again)) << "no picture yet";
  slot.Deliver(s.Buf(0), s.Pic(0));
  slot.Deliver(s.Buf(1), s.Pic(1));  // replaces 0 before the encoder took it
  EXPECT_EQ(s.back, std::vector<int>({0}));
  auto p = Take(slot, again);
  ASSERT_TRUE(p);
  EXPECT_FALSE(again);
  EXPECT_EQ(p->data[0], 2);
  Done(slot);
  EXPECT_EQ(s.back, std::vector<int>({0})) << "the last picture stays held";
  p = Take(slot, again);  // a key frame while nothing changed
  ASSERT_TRUE(p);
  EXPECT_TRUE(again);
  EXPECT_EQ(p->data[0], 2);
  Done(slot);
  slot.Deliver(s.Buf(2), s.Pic(2));
  p = Take(slot, again);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data[0], 3);
  Done(slot);
  EXPECT_EQ(s.back, std::vector<int>({0, 1}));
  std::lock_guard lock(slot.mu);
  EXPECT_EQ(slot.counts.delivered, 3u);
  EXPECT_EQ(slot.counts.encoded, 2u);
  EXPECT_EQ(slot.counts.replaced, 1u);
}

// The stream taking its buffers away: a waiting picture goes unread and is
// never given back; the last one is copied first and read from the copy, and
// its removal waits while the encoder still reads it.
TEST(LinuxScreenSlot, ABufferTakenAwayIsNeverReadOrGivenBack) {
  Slot slot;
  Stream s(slot);
  bool again = false;
  slot.Deliver(s.Buf(0), s.Pic(0));
  auto p = Take(slot, again);
  ASSERT_TRUE(p);
  // The encoder reads buffer 0 while the stream takes it away.
  auto removed = std::async(std::launch::async, [&] { slot.Remove(s.Buf(0)); });
  EXPECT_EQ(removed.wait_for(50ms), std::future_status::timeout) << "removed while read";
  Done(slot);
  removed.get();
  s.mem[0].fill(0xee);  // the stream's memory is gone
  slot.Deliver(s.Buf(1), s.Pic(1));
  slot.Remove(s.Buf(1));
  p = Take(slot, again);
  ASSERT_TRUE(p);
  EXPECT_TRUE(again) << "the removed new picture is not offered";
  EXPECT_EQ(p->data[0], 1) << "the last picture, from its copy";
  EXPECT_NE(p->data, s.mem[0].data());
  Done(slot);
  slot.Deliver(s.Buf(2), s.Pic(2));
  ASSERT_TRUE(Take(slot, again));
  Done(slot);
  EXPECT_TRUE(s.back.empty()) << "a removed buffer or a copy was given back";
}

// A stream that goes: nothing is given back to it, and the last picture stays readable.
TEST(LinuxScreenSlot, DetachKeepsTheLastPictureAndGivesNothingBack) {
  Slot slot;
  Stream s(slot);
  bool again = false;
  slot.Deliver(s.Buf(0), s.Pic(0));
  ASSERT_TRUE(Take(slot, again));
  Done(slot);
  slot.Deliver(s.Buf(1), s.Pic(1));
  slot.Detach();
  s.mem.fill({});
  auto p = Take(slot, again);
  ASSERT_TRUE(p);
  EXPECT_TRUE(again);
  EXPECT_EQ(p->data[0], 1);
  Done(slot);
  slot.Pass(s.Buf(3));
  EXPECT_TRUE(s.back.empty());
}

}  // namespace
}  // namespace quillmere::linuxscreen
