// The fuzz targets' entry points on hand-picked tricky inputs, so that every
// build runs them under the sanitizers.

#include <gtest/gtest.h>

#include <cstring>

#include "core/base/bytes.h"
#include "net/wire/fuzz.h"

namespace quillmere::wire {
namespace {

using base::Bytes;

Bytes HelloLike(size_t size, uint8_t mode, uint8_t fill) {
  Bytes b(size, fill);
  if (size >= 4) std::memcpy(b.data(), "PBLK", 4);
  if (size > 4) b[4] = 1;
  if (size > 5) b[5] = mode;
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Fuzz, ClientHello) {
  Bytes on_curve_prefix = HelloLike(119, 0, 0);
  on_curve_prefix[22] = 0x04;  // uncompressed tag, coordinates zero: off the curve
  const Bytes inputs[] = {
      {}, Bytes{'P'}, HelloLike(5, 0, 0), HelloLike(6, 2, 0), HelloLike(119, 0, 0),
      HelloLike(119, 2, 0), HelloLike(151, 2, 0), HelloLike(151, 2, 0xff), HelloLike(119, 1, 0xff),
      HelloLike(119, 7, 4), on_curve_prefix, HelloLike(22, 0, 0), HelloLike(22, 3, 0),
      HelloLike(100000, 2, 1),
  };
  for (const auto& in : inputs) EXPECT_EQ(FuzzClientHello(in.data(), in.size()), 0);
}

TEST(Fuzz, RecordOpen) {
  const Bytes inputs[] = {{}, Bytes(1, 0), Bytes(15, 0), Bytes(16, 0), Bytes(17, 0xff), Bytes(4096, 0xab),
                          Bytes(1 << 16, 0)};
  for (const auto& in : inputs) EXPECT_EQ(FuzzRecordOpen(in.data(), in.size()), 0);
}

TEST(Fuzz, ReadFrame) {
  const Bytes inputs[] = {
      {},
      Bytes{0},
      Bytes{0, 0, 0xff, 0xff, 0xff, 0xff},                 // 4 GiB announced under the 256 limit
      Bytes{1, 3, 0x02, 0x00, 0x00, 0x00},                 // 32 MiB announced, nothing follows
      Bytes{1, 1, 0x02, 0x00, 0x00, 0x01},                 // one over 32 MiB
      Bytes{2, 0, 0, 0, 0, 1},                             // limit 1, a header cut short
      Cat({Bytes{0, 1}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 1, 0}, Bytes(256, 7), Bytes{0, 0, 1, 1}}),
      Cat({Bytes{3, 5}, Bytes{0, 0, 0, 17}, Bytes(17, 1), Bytes{0, 0, 0, 18}, Bytes(18, 1)}),
      Cat({Bytes{7, 2}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 0}}),
  };
  for (const auto& in : inputs) EXPECT_EQ(FuzzReadFrame(in.data(), in.size()), 0);
}

}  // namespace
}  // namespace quillmere::wire
