#include "host/workbridge/pipe.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "host/workbridge/pipe_testing.h"
#include "net/wire/fake_stream.h"

namespace quillmere::host::workbridge {
namespace {

using namespace std::chrono_literals;

base::Bytes Framed(uint32_t length, uint8_t msg, uint32_t link, size_t payload) {
  base::Bytes b(9 + payload, 0xAB);
  base::PutU32(&b[0], length);
  b[4] = msg;
  base::PutU32(&b[5], link);
  return b;
}

base::Result<Frame> ReadFrom(const base::Bytes& bytes) {
  WorkPipe pipe(std::make_unique<wire::FakeStream>(bytes, 3), nullptr, 5s);
  return pipe.Read();
}

TEST(WorkPipeTest, TheLengthFieldIsCheckedBeforeAnythingIsRead) {
  struct Case {
    uint32_t length;
    bool ok;
  };
  for (const Case& c : {Case{5, true}, Case{kMostLength, true}, Case{kMostLength + 1, false}, Case{4, false},
                        Case{0, false}, Case{0xFFFFFFFF, false}}) {
    SCOPED_TRACE(c.length);
    const size_t payload = c.ok ? c.length - 5 : 0;
    auto f = ReadFrom(Framed(c.length, kRecord, 7, payload));
    ASSERT_EQ(f.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(f->msg, kRecord);
      EXPECT_EQ(f->link, 7u);
      EXPECT_EQ(f->payload.size(), payload);
    } else {
      EXPECT_TRUE(f.error().Is(ErrImpossibleSize())) << f.error().message();
      EXPECT_EQ(f.error().message(), "a frame of an impossible size");
    }
  }
}

TEST(WorkPipeTest, EndsOfStreamAreReturnedAsTheyAre) {
  EXPECT_TRUE(ReadFrom({}).error().Is(wire::ErrEndOfStream()));
  auto cut = Framed(20, kRecord, 1, 3);
  EXPECT_TRUE(ReadFrom(cut).error().Is(wire::ErrUnexpectedEnd()));
  cut.resize(2);
  EXPECT_TRUE(ReadFrom(cut).error().Is(wire::ErrUnexpectedEnd()));
}

TEST(WorkPipeTest, SlicesArriveAsOnePayloadOverASocketPair) {
  PipePair p(5s, 5s);
  const uint8_t kind[] = {0x40};
  ASSERT_TRUE(p.host->Write(kRecord, 0xFFFFFFFF, {kind, base::AsBytes(std::string_view("{\"a\":1}"))}));
  ASSERT_TRUE(p.host->Write(kClose, 3));
  ASSERT_TRUE(p.host->Write(0, 9, "odd"));
  auto f = p.worker->Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->msg, kRecord);
  EXPECT_EQ(f->link, 0xFFFFFFFFu);
  EXPECT_EQ(std::string(base::AsText(f->payload)), "@{\"a\":1}");
  f = p.worker->Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->msg, kClose);
  EXPECT_TRUE(f->payload.empty());
  f = p.worker->Read();  // a number nobody handles still reads as a frame
  ASSERT_TRUE(f);
  EXPECT_EQ(f->msg, 0);
}

TEST(WorkPipeTest, AWriteNobodyDrainsClosesThePipeAfterAtLeastOneSecond) {
  PipePair p(1ms, 5s);  // below 1 s counts as 1 s
  const base::Bytes big(8 << 20, 1);
  const auto started = base::Clock::now();
  auto wrote = p.host->Write(kRecord, 1, {big});
  const auto took = base::Clock::now() - started;
  EXPECT_FALSE(wrote);
  EXPECT_GE(took, 1s);
  // Both of its streams are closed: its reads end too, and so do the other side's.
  EXPECT_FALSE(p.host->Read());
  EXPECT_FALSE(p.host->Write(kClose, 1));
  for (;;) {
    auto f = p.worker->Read();
    if (!f) break;
  }
}

TEST(WorkPipeTest, CloseEndsAPendingReadAndIsHarmlessTwice) {
  PipePair p(5s, 5s);
  auto read = std::async(std::launch::async, [&] { return p.worker->Read(); });
  std::this_thread::yield();
  p.worker->Close();
  p.worker->Close();
  EXPECT_FALSE(read.get());
}

}  // namespace
}  // namespace quillmere::host::workbridge
