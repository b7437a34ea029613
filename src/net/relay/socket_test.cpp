/*
 * Checks how ReadWithin treats a reader that times out: it goes on reading while the reader's byte
 * count grows, and otherwise gives up with the timeout. A fake framer plays the reader, so no
 * socket is needed. It fails a set number of reads before its frame comes, and its count can grow,
 * stand still or be missing.
 */
#include "net/relay/socket.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/bytes.h"

namespace quillmere::relay {
namespace {

using base::Bytes;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A reader whose first reads time out, with or without bytes arriving.
class Trickle final : public wire::Framer, public wire::CountsReceived {
 public:
  // timeouts < 0: the frame never comes.
  Trickle(int timeouts, bool progress, bool counts) : timeouts_(timeouts), progress_(progress), counts_(counts) {}
  base::Status Close() override { return base::Ok(); }
  base::Result<Bytes> ReadFrame() override {
    ++reads;
    std::this_thread::sleep_until(deadline_);
    // With timeouts_ at 3, reads 1 to 3 fail and read 4 brings the frame; a negative value fails
    // them all.
    if (timeouts_ >= 0 && reads > timeouts_) return B("whole frame");
    return base::Fail(base::ErrTimeout());
  }
  void SetMaxFrame(int64_t) override {}
  base::Status SetReadDeadline(base::Clock::time_point t) override {
    deadline_ = t;
    return base::Ok();
  }
  base::Status WriteFrame(std::span<const uint8_t>) override { return base::Ok(); }
  uint64_t Received() override {
    // Any two calls differ, which stands for bytes that arrived between them.
    if (progress_) count_ += 100;
    return count_;
  }
  wire::CountsReceived* AsCountsReceived() override { return counts_ ? this : nullptr; }
  int reads = 0;

 private:
  int timeouts_;
  bool progress_, counts_;
  uint64_t count_ = 0;
  base::Clock::time_point deadline_{};
};

TEST(ReadWithin, WaitsWhileBytesArrive) {
  struct Case {
    int timeouts;
    bool progress, counts, ok;
    int reads;
  } cases[] = {
      {3, true, true, true, 4},     // bytes within every limit, then the frame
      {-1, false, true, false, 1},  // silence for the whole limit
      {3, true, false, false, 1},   // a carrier that counts nothing
  };
  for (const auto& c : cases) {
    Trickle t(c.timeouts, c.progress, c.counts);
    auto r = ReadWithin(t, std::chrono::milliseconds(5));
    EXPECT_EQ(bool(r), c.ok) << c.timeouts << c.counts;
    if (!r) {
      EXPECT_TRUE(r.error().Is(base::ErrTimeout()));
    }
    // The number of reads tells a retry from giving up at once: 4 is three timeouts and the frame,
    // 1 is no retry.
    EXPECT_EQ(t.reads, c.reads) << c.timeouts << c.counts;
  }
}

}  // namespace
}  // namespace quillmere::relay
