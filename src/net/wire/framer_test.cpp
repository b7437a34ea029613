/*
 * Runs StreamFramer over an in-memory stream that counts what was read and written. The size
 * limit, short reads, early ends and the written bytes are each checked, and the stream's counters
 * show that a refused frame costs its header and nothing more.
 */
#include "net/wire/framer.h"

#include <gtest/gtest.h>

#include "net/wire/fake_stream.h"

namespace quillmere::wire {
namespace {

using base::Bytes;

Bytes Header(uint32_t n) {
  Bytes h(4);
  base::PutU32(h.data(), n);
  return h;
}

TEST(StreamFramer, RefusesLargeFramesWithoutReadingTheBody) {
  struct Case {
    int64_t max;
    uint32_t announced;
    bool accepted;
  } cases[] = {
      {256, 256, true},
      {256, 257, false},
      {0, 33'554'432, true},
      {0, 33'554'433, false},
      {-1, 33'554'433, false},
  };
  // A limit of 0 or -1 falls back to 32 MiB, which is 33554432; one byte more is refused.
  for (const auto& c : cases) {
    Bytes input = Header(c.announced);
    // Eight bytes follow the body, so a framer that read too far would show in consumed().
    input.resize(4 + size_t(c.announced) + 8, 0x5a);  // body, then more
    FakeStream stream(input);
    StreamFramer framer(stream, c.max);
    auto frame = framer.ReadFrame();
    if (c.accepted) {
      ASSERT_TRUE(frame) << c.announced << ": " << frame.error().message();
      EXPECT_EQ(frame->size(), c.announced);
      EXPECT_EQ(stream.consumed(), 4 + size_t(c.announced));
    } else {
      ASSERT_FALSE(frame) << c.announced;
      EXPECT_EQ(frame.error().message(), "frame of " + std::to_string(c.announced) + " bytes");
      EXPECT_EQ(stream.consumed(), 4u);
    }
  }
}

TEST(StreamFramer, ReadsWholeFramesFromShortReads) {
  // Two frames, the first empty, delivered one byte per read.
  Bytes input = Header(0);
  Bytes second = Header(3);
  second.insert(second.end(), {7, 8, 9});
  input.insert(input.end(), second.begin(), second.end());
  FakeStream stream(input, 1);
  StreamFramer framer(stream);
  auto a = framer.ReadFrame();
  ASSERT_TRUE(a);
  // A zero length asks for no body bytes, so the next read starts at the second header.
  EXPECT_TRUE(a->empty());
  auto b = framer.ReadFrame();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Bytes{7, 8, 9}));
  // The input ran out with no header byte read, hence the plain end rather than the unexpected
  // one.
  EXPECT_TRUE(framer.ReadFrame().error().Is(ErrEndOfStream()));
}

TEST(StreamFramer, StreamEndingInsideAFrame) {
  struct Case {
    Bytes input;
  } cases[] = {
      {{0, 0}},                    // inside the header
      {{0, 0, 0, 5, 1, 2}},        // inside the body
  };
  for (const auto& c : cases) {
    FakeStream stream(c.input);
    StreamFramer framer(stream);
    auto frame = framer.ReadFrame();
    ASSERT_FALSE(frame);
    EXPECT_TRUE(frame.error().Is(ErrUnexpectedEnd())) << frame.error().message();
  }
}

TEST(StreamFramer, WritesHeaderAndBodyInOneWrite) {
  FakeStream stream({});
  StreamFramer framer(stream);
  ASSERT_TRUE(framer.WriteFrame(Bytes{1, 2, 3}));
  ASSERT_TRUE(framer.WriteFrame({}));
  EXPECT_EQ(stream.writes(), 2);
  // The empty frame is its four header bytes alone: 7 + 4 = 11 bytes from two writes.
  EXPECT_EQ(stream.written(), (Bytes{0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 0}));

  FakeStream back(stream.written());
  StreamFramer reader(back);
  EXPECT_EQ(reader.ReadFrame().value(), (Bytes{1, 2, 3}));
  EXPECT_TRUE(reader.ReadFrame().value().empty());
}

}  // namespace
}  // namespace quillmere::wire
