/*
 * Checks the message bodies by writing them and reading them back, and the readers' limits with
 * bodies just too short. The Pacer test passes its own times, so nothing sleeps, and each call
 * depends on the tokens the calls before it left.
 */
#include "features/files/messages.h"

#include <gtest/gtest.h>

namespace quillmere::files {
namespace {

using namespace std::chrono_literals;

// name_len is written as given, whatever rest holds, so a case can claim a longer name than it
// carries: OfferBody(5, "abcd") is 27 bytes where 28 are needed.
base::Bytes OfferBody(uint16_t name_len, std::string_view rest) {
  base::Bytes b(23);
  base::PutU32(&b[0], 7);
  base::PutU64(&b[4], 1000);
  b[12] = 1;
  base::PutU32(&b[13], 9);
  base::PutU16(&b[17], 1);
  base::PutU16(&b[19], 3);
  base::PutU16(&b[21], name_len);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

TEST(Messages, OffersRoundTripAndMalformedOnesAreRefused) {
  // The size is 2^32, which a 32-bit field would turn into 0.
  Offer o{0xDEADBEEF, 4294967296ull, 2, 42, 1, 2, "clip.mp4", "video/mp4"};
  auto back = ParseOffer(o.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, o.id);
  EXPECT_EQ(back->size, o.size);
  EXPECT_EQ(back->kind, 2);
  EXPECT_EQ(back->batch, 42u);
  EXPECT_EQ(back->index, 1);
  EXPECT_EQ(back->count, 2);
  EXPECT_EQ(back->name, "clip.mp4");
  EXPECT_EQ(back->mime, "video/mp4");

  struct Case {
    const char* what;
    base::Bytes body;
    bool ok;
    std::string name, mime;
  } cases[] = {
      {"exactly 23 bytes", OfferBody(0, ""), true, "", ""},
      {"22 bytes", base::Bytes(22), false, "", ""},
      {"name past the end", OfferBody(5, "abcd"), false, "", ""},
      {"name exactly to the end", OfferBody(4, "abcd"), true, "abcd", ""},
      {"long MIME keeps 255", OfferBody(1, "a" + std::string(300, 'm')), true, "a", std::string(255, 'm')},
  };
  for (const Case& c : cases) {
    auto got = ParseOffer(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->name, c.name) << c.what;
    EXPECT_EQ(got->mime, c.mime) << c.what;
  }

  Offer big{1, 1, 0, 0, 0, 1, std::string(2000, 'n'), "text/plain"};
  base::Bytes b = big.Encode();
  EXPECT_EQ(base::GetU16(&b[21]), 1024);
  // The 2,000-byte name is cut to 1,024 and the ten bytes of text/plain follow the cut at once,
  // 1,057 bytes in all.
  EXPECT_EQ(b.size(), 23u + 1024 + 10);
  EXPECT_EQ(std::string(b.end() - 10, b.end()), "text/plain");
}

TEST(Messages, ShortBodiesAreRefused) {
  EXPECT_FALSE(ReadIdOffset(base::Bytes(11)));
  auto io = ReadIdOffset(IdOffset(5, 1ull << 40));
  ASSERT_TRUE(io);
  EXPECT_EQ(io->id, 5u);
  EXPECT_EQ(io->value, 1ull << 40);
  EXPECT_FALSE(ReadIdByte(base::Bytes(4)));
  // ReadIdByte looks at the first five bytes, so the text after them makes no difference to it.
  auto ib = ReadIdByte(IdByteBody(9, 2, "name.txt"));
  ASSERT_TRUE(ib);
  EXPECT_EQ(ib->id, 9u);
  EXPECT_EQ(ib->value, 2);
}

TEST(Messages, KindsOfMimeTypes) {
  struct {
    const char* mime;
    uint8_t kind;
  } cases[] = {{"image/png", 1}, {"IMAGE/PNG", 1}, {"image", 0},     {"video/mp4", 2},
               {"audio/ogg", 3}, {"application/pdf", 0}, {"", 0}, {"image/", 1}};
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.mime), c.kind) << c.mime;
}

TEST(Pacer, TakesWithinTheBurstAndRefillsAtTheRate) {
  Pacer p;
  const auto t0 = Pacer::Clock::time_point() + 1h;
  // The first call fills the bucket with 131,072 bytes, exactly two takes of 65,536; the third
  // finds it empty.
  EXPECT_TRUE(p.Take(65536, 2'500'000, 131072, t0));
  EXPECT_TRUE(p.Take(65536, 2'500'000, 131072, t0));
  EXPECT_FALSE(p.Take(65536, 2'500'000, 131072, t0));
  // 65,536 bytes at 2,500,000 B/s take 26.2144 ms.
  EXPECT_FALSE(p.Take(65536, 2'500'000, 131072, t0 + 26ms));
  // The 26 ms brought 65,000 tokens, 536 short, and the refused call kept them; 300 us more add
  // 750, so this take leaves about 214.
  EXPECT_TRUE(p.Take(65536, 2'500'000, 131072, t0 + 26ms + 300us));
  // A clock that went back adds nothing; no rate never holds back.
  EXPECT_FALSE(p.Take(1000, 2'500'000, 131072, t0));
  // Far above the burst, yet a rate of 0 answers before the bucket is looked at.
  EXPECT_TRUE(p.Take(1 << 30, 0, 131072, t0));
}

}  // namespace
}  // namespace quillmere::files
