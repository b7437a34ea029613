#pragma once
// Per-packet entries indexed by packet number, in constant time.
//
// Slot i holds packet first_packet() + i; packets without an entry (skipped
// numbers, packets that need no record) leave empty slots behind.

#include <cstddef>
#include <cstdint>

#include "net/direct/bbr/congestion.h"
#include "net/direct/bbr/ring_buffer.h"

namespace quillmere::direct::bbr {

template <typename T>
class PacketNumberIndexedQueue {
 public:
  explicit PacketNumberIndexedQueue(size_t initial_slots) { entries_.Init(initial_slots); }

  // Refused for kNoPacket and for numbers not above the last slot.
  bool Emplace(PacketNumber n, T entry) {
    if (n == kNoPacket) return false;
    if (number_of_present_entries_ == 0) {
      entries_.PushBack(EntryWrapper{true, std::move(entry)});
      number_of_present_entries_ = 1;
      first_packet_ = n;
      return true;
    }
    const PacketNumber last = first_packet_ + PacketNumber(entries_.Len()) - 1;
    if (n <= last) return false;
    for (PacketNumber missing = n - last - 1; missing > 0; --missing) entries_.PushBack(EntryWrapper{});
    entries_.PushBack(EntryWrapper{true, std::move(entry)});
    ++number_of_present_entries_;
    return true;
  }

  // The entry for n, or nullptr.
  T* GetEntry(PacketNumber n) {
    if (n == kNoPacket || number_of_present_entries_ == 0 || n < first_packet_ ||
        uint64_t(n - first_packet_) >= entries_.Len())
      return nullptr;
    EntryWrapper& w = entries_.At(size_t(n - first_packet_));
    return w.present ? &w.entry : nullptr;
  }

  // Forgets every packet numbered below n.
  void RemoveUpTo(PacketNumber n) {
    while (!entries_.Empty() && first_packet_ != kNoPacket && first_packet_ < n) {
      if (entries_.PopFront().present) --number_of_present_entries_;
      ++first_packet_;
    }
    Clearup();
  }

  PacketNumber first_packet() const { return first_packet_; }
  size_t number_of_present_entries() const { return number_of_present_entries_; }
  size_t Len() const { return entries_.Len(); }
  size_t Slots() const { return entries_.Slots(); }

 private:
  struct EntryWrapper {
    bool present = false;
    T entry{};
  };

  void Clearup() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      ++first_packet_;
    }
    if (entries_.Empty()) first_packet_ = kNoPacket;
  }

  RingBuffer<EntryWrapper> entries_;
  size_t number_of_present_entries_ = 0;
  PacketNumber first_packet_ = kNoPacket;
};

}  // namespace quillmere::direct::bbr
