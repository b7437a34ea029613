#include <gtest/gtest.h>

#include "net/direct/bbr/packet_number_indexed_queue.h"
#include "net/direct/bbr/ring_buffer.h"
#include "net/direct/bbr/windowed_filter.h"

namespace quillmere::direct::bbr {
namespace {

TEST(RingBuffer, GrowsWhenFullKeepingOrder) {
  RingBuffer<int> r;
  r.Init(256);
  // Move the head off slot 0 first so the copy has to unwrap.
  for (int i = 0; i < 10; ++i) r.PushBack(-1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.PopFront(), -1);
  for (int i = 0; i < 256; ++i) r.PushBack(i);
  EXPECT_EQ(r.Len(), 256u);
  EXPECT_EQ(r.Slots(), 256u);
  r.PushBack(256);
  EXPECT_EQ(r.Slots(), 512u);
  ASSERT_EQ(r.Len(), 257u);
  for (int i = 0; i < 257; ++i) EXPECT_EQ(r.At(size_t(i)), i);
  for (int i = 0; i < 257; ++i) EXPECT_EQ(r.PopFront(), i);
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Slots(), 512u);  // never shrinks
}

TEST(RingBuffer, StartsWithoutSlots) {
  RingBuffer<int> r;
  EXPECT_TRUE(r.Empty());
  for (int i = 0; i < 5; ++i) r.PushBack(i);
  EXPECT_EQ(r.Slots(), 8u);
  EXPECT_EQ(r.Len(), 5u);
  EXPECT_EQ(r.Front(), 0);
  r.Clear();
  EXPECT_TRUE(r.Empty());
}

TEST(PacketNumberIndexedQueue, EmplaceLeavesGapsAndRefusesOld) {
  PacketNumberIndexedQueue<int> q(256);
  EXPECT_FALSE(q.Emplace(kNoPacket, 1));
  EXPECT_TRUE(q.Emplace(7, 70));
  EXPECT_TRUE(q.Emplace(10, 100));
  EXPECT_EQ(q.first_packet(), 7);
  EXPECT_EQ(q.Len(), 4u);
  EXPECT_EQ(q.number_of_present_entries(), 2u);
  EXPECT_EQ(q.GetEntry(8), nullptr);
  EXPECT_EQ(q.GetEntry(9), nullptr);
  EXPECT_FALSE(q.Emplace(9, 90));
  EXPECT_FALSE(q.Emplace(10, 101));
  ASSERT_NE(q.GetEntry(10), nullptr);
  EXPECT_EQ(*q.GetEntry(10), 100);
  for (PacketNumber n : {PacketNumber(-1), PacketNumber(6), PacketNumber(11), PacketNumber(1000)})
    EXPECT_EQ(q.GetEntry(n), nullptr) << n;
}

TEST(PacketNumberIndexedQueue, RemoveUpToSkipsEmptySlots) {
  PacketNumberIndexedQueue<int> q(4);
  for (PacketNumber n = 8; n <= 15; ++n) {
    if (n == 12 || n == 13) continue;
    ASSERT_TRUE(q.Emplace(n, int(n)));
  }
  q.RemoveUpTo(12);
  EXPECT_EQ(q.first_packet(), 14);
  EXPECT_EQ(q.number_of_present_entries(), 2u);
  EXPECT_EQ(q.GetEntry(11), nullptr);
  ASSERT_NE(q.GetEntry(15), nullptr);
  q.RemoveUpTo(100);
  EXPECT_EQ(q.first_packet(), kNoPacket);
  EXPECT_EQ(q.number_of_present_entries(), 0u);
  // An emptied queue starts again at any number.
  EXPECT_TRUE(q.Emplace(3, 3));
  EXPECT_EQ(q.first_packet(), 3);
}

using BandwidthFilter = WindowedFilter<uint64_t, MaxFilter<uint64_t>>;

TEST(WindowedFilter, KeepsBestSecondAndThird) {
  BandwidthFilter f(10);
  f.Update(100, 1);
  f.Update(50, 5);  // over a quarter window later: a second-best is taken
  EXPECT_EQ(f.GetBest(), 100u);
  EXPECT_EQ(f.GetSecondBest(), 50u);
  EXPECT_EQ(f.GetThirdBest(), 50u);
  f.Update(60, 6);  // better than the second: second and third
  EXPECT_EQ(f.GetSecondBest(), 60u);
  EXPECT_EQ(f.GetThirdBest(), 60u);
  // A sample equal to the best resets all three to it and its time.
  f.Update(100, 7);
  EXPECT_EQ(f.GetBest(), 100u);
  EXPECT_EQ(f.GetSecondBest(), 100u);
  EXPECT_EQ(f.GetThirdBest(), 100u);
  f.Update(90, 17);  // the best (round 7) is still inside the window
  EXPECT_EQ(f.GetBest(), 100u);
}

TEST(WindowedFilter, OldBestGivesWayToSecond) {
  BandwidthFilter f(10);
  f.Update(100, 0);
  f.Update(80, 5);
  f.Update(60, 8);
  EXPECT_EQ(f.GetBest(), 100u);
  f.Update(10, 11);  // the best, from round 0, is now older than the window
  EXPECT_EQ(f.GetBest(), 80u);
  EXPECT_EQ(f.GetSecondBest(), 80u);
  EXPECT_EQ(f.GetThirdBest(), 10u);
  // Everything outside the window: the new sample alone.
  f.Update(5, 30);
  EXPECT_EQ(f.GetBest(), 5u);
  EXPECT_EQ(f.GetThirdBest(), 5u);
}

TEST(WindowedFilter, RefreshesStaleSecondAndThird) {
  BandwidthFilter f(8);
  f.Update(100, 0);
  f.Update(50, 2);  // within a quarter window: second and third stay the best
  EXPECT_EQ(f.GetSecondBest(), 100u);
  f.Update(50, 3);  // more than a quarter window later: a second-best is taken
  EXPECT_EQ(f.GetSecondBest(), 50u);
  EXPECT_EQ(f.GetThirdBest(), 50u);
  f.Update(30, 8);  // third equals second and is over half a window old
  EXPECT_EQ(f.GetSecondBest(), 50u);
  EXPECT_EQ(f.GetThirdBest(), 30u);
}

}  // namespace
}  // namespace quillmere::direct::bbr
