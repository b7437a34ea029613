/*
 * Checks how ParseDescription reads the other side's JSON and how Marshal and MarshalRefusal write
 * it. Texts go in through Parse, which only views a string's bytes; WithCands wraps candidate JSON
 * in an otherwise valid description, so a test varies one thing at a time. The tables pin exact
 * error messages and the normalized text of a candidate, so rewording either in the parser fails
 * here. The last test closes the loop by parsing what Marshal wrote.
 */
#include "net/direct/description.h"

#include <gtest/gtest.h>

#include "core/base/bytes.h"

namespace quillmere::direct {
namespace {

const std::string kFp(64, 'a');

// The span borrows text's bytes, which outlive the call because the caller holds the string.
base::Result<Description> Parse(const std::string& text) {
  return ParseDescription({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Both arguments are raw JSON: cands goes between the brackets as it is, and tail must bring its
// own leading comma. An empty tail leaves "nat" out altogether.
std::string WithCands(const std::string& cands, const std::string& tail = R"(,"nat":"easy")") {
  return R"({"v":1,"fp":")" + kFp + R"(","c":[)" + cands + "]" + tail + "}";
}

// The cases also fix the order of the checks. The 8193 spaces fail on size before any JSON is
// read, and a "no" wins over an unknown version, so a refusal from another version still shows its
// reason. A missing "v" reads as 0.
TEST(Description, Failures) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {std::string(8193, ' '), "description of 8193 bytes"},
      {"{", ""},  // the JSON reader's own words after "description: "
      {R"({"v":2,"no":"busy"})", "the far side won't try (busy)"},
      {R"({"v":2,"fp":")" + kFp + R"("})", "description version 2"},
      {R"({"fp":")" + kFp + R"("})", "description version 0"},
      {R"({"v":1,"fp":")" + std::string(64, 'A') + R"("})", "description: fp isn't 64 lowercase hex digits"},
      {R"({"v":1,"fp":")" + std::string(63, 'a') + R"("})", "description: fp isn't 64 lowercase hex digits"},
      {R"({"v":1,"fp":")" + std::string(65, 'a') + R"("})", "description: fp isn't 64 lowercase hex digits"},
      {WithCands(""), "description has no usable candidate"},
      {WithCands(R"({"a":"127.0.0.1","p":1,"t":"host"})"), "description has no usable candidate"},
  };
  for (auto& c : cases) {
    auto d = Parse(c.text);
    ASSERT_FALSE(d) << c.text;
    if (c.want.empty()) {
      EXPECT_TRUE(d.error().message().starts_with("description: ")) << d.error().message();
    } else {
      EXPECT_EQ(d.error().message(), c.want);
    }
  }
}

TEST(Description, ExactlyTheLimitIsRead) {
  std::string text = WithCands(R"({"a":"192.0.2.1","p":443,"t":"host"})");
  // JSON allows trailing spaces, so padding changes the size and nothing else. 8192 bytes pass
  // here, while 8193 fail in the table above.
  text.append(8192 - text.size(), ' ');
  auto d = Parse(text);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->nat, "easy");
}

TEST(Description, CandidatesKeptAndSkipped) {
  struct Case {
    std::string cand;
    std::string want;  // "" when skipped
  } cases[] = {
      {R"({"a":"192.0.2.1","p":443,"t":"host"})", "192.0.2.1:443 host"},
      {R"({"a":"192.0.2.1","p":4.43e2,"t":"srflx"})", "192.0.2.1:443 srflx"},
      {R"({"a":"192.0.2.1","p":443.0,"t":"host"})", "192.0.2.1:443 host"},
      {R"({"a":"::ffff:192.0.2.1","p":9,"t":"host"})", "192.0.2.1:9 host"},
      {R"({"a":"2001:db8::1","p":9,"t":"host"})", "[2001:db8::1]:9 host"},
      {R"({"a":"100.64.0.1","p":9,"t":"host"})", "100.64.0.1:9 host"},
      {R"({"a":"10.0.0.1","p":65535,"t":"host"})", "10.0.0.1:65535 host"},
      {R"({"a":"192.0.2.1","p":"443","t":"host"})", ""},
      {R"({"a":"192.0.2.1","p":443.5,"t":"host"})", ""},
      {R"({"a":"192.0.2.1","p":0,"t":"host"})", ""},
      {R"({"a":"192.0.2.1","p":65536,"t":"host"})", ""},
      {R"({"a":"192.0.2.1","p":-1,"t":"host"})", ""},
      {R"({"a":"192.0.2.1","p":443,"t":"prflx"})", ""},
      {R"({"a":"127.0.0.1","p":443,"t":"host"})", ""},
      {R"({"a":"::1","p":443,"t":"host"})", ""},
      {R"({"a":"fe80::1","p":443,"t":"host"})", ""},
      {R"({"a":"169.254.1.1","p":443,"t":"host"})", ""},
      {R"({"a":"224.0.0.1","p":443,"t":"host"})", ""},
      {R"({"a":"ff02::1","p":443,"t":"host"})", ""},
      {R"({"a":"255.255.255.255","p":443,"t":"host"})", ""},
      {R"({"a":"0.0.0.0","p":443,"t":"host"})", ""},
      {R"({"a":"::","p":443,"t":"host"})", ""},
      {R"({"a":"2001:db8::1%eth0","p":443,"t":"host"})", ""},
      {R"({"a":"192.0.2.01","p":443,"t":"host"})", ""},
      {R"({"a":"example.com","p":443,"t":"host"})", ""},
      {R"({"a":5,"p":443,"t":"host"})", ""},
      {R"("192.0.2.1")", ""},
  };
  // A description without a usable candidate is an error, so a skipped case needs this good one
  // beside it to parse at all. Its address must differ from those in the table, or it would be
  // merged as a duplicate and spoil the counts.
  const std::string filler = R"({"a":"198.51.100.7","p":1,"t":"host"})";
  for (auto& c : cases) {
    auto d = Parse(WithCands(c.cand + "," + filler));
    ASSERT_TRUE(d) << c.cand << ": " << d.error().message();
    // Size 1 means only the filler survived; size 2 means the case was kept, ahead of the filler
    // as in the text.
    if (c.want.empty()) {
      ASSERT_EQ(d->cands.size(), 1u) << c.cand;
    } else {
      ASSERT_EQ(d->cands.size(), 2u) << c.cand;
      EXPECT_EQ(d->cands[0].String(), c.want);
    }
  }
}

// Address and port alone make a duplicate: the second entry differs in kind and is still dropped,
// leaving "srflx". A missing "nat" and an unrecognized one both read as "unknown".
TEST(Description, DuplicatesKeepTheFirstKindAndTwelveAtMost) {
  auto d = Parse(WithCands(R"({"a":"192.0.2.1","p":5,"t":"srflx"},{"a":"192.0.2.1","p":5,"t":"host"})", ""));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->cands.size(), 1u);
  EXPECT_EQ(d->cands[0].kind, "srflx");
  EXPECT_EQ(d->nat, "unknown");

  std::string many;
  // Addresses .1 to .13 are distinct, so only the cap can drop one. The kept list ends at .12,
  // which shows that the surplus is cut from the end.
  for (int i = 1; i <= 13; ++i) {
    many += (i > 1 ? "," : "") + std::string(R"({"a":"192.0.2.)") + std::to_string(i) + R"(","p":5,"t":"host"})";
  }
  d = Parse(WithCands(many, R"(,"nat":"sideways")"));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->cands.size(), 12u);
  EXPECT_EQ(d->cands.back().addr.AddressText(), "192.0.2.12");
  EXPECT_EQ(d->nat, "unknown");
}

TEST(Description, WrittenFormReadsBack) {
  Description d;
  for (size_t i = 0; i < d.fp.size(); ++i) d.fp[i] = uint8_t(i * 7);
  d.nat = "hard";
  // With no candidates, "c" is still written as an empty array. Such a text can be marshalled, but
  // ParseDescription would turn it down for having no usable candidate.
  EXPECT_EQ(d.Marshal(), R"({"v":1,"fp":")" + base::HexEncode(d.fp) + R"(","c":[],"nat":"hard"})");
  d.cands.push_back({*ParseAddress("192.0.2.1"), "host"});
  d.cands.back().addr.port = 443;
  // This address has two runs of zeros, two groups and then three. The expected text shortens the
  // longer, last run and spells out the other.
  d.cands.push_back({*ParseAddress("2001:db8:0:0:1::"), "srflx"});
  d.cands.back().addr.port = 9;
  const std::string text = d.Marshal();
  EXPECT_EQ(text, R"({"v":1,"fp":")" + base::HexEncode(d.fp) +
                      R"(","c":[{"a":"192.0.2.1","p":443,"t":"host"},{"a":"2001:db8:0:0:1::","p":9,"t":"srflx"}],"nat":"hard"})");
  auto back = Parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fp, d.fp);
  ASSERT_EQ(back->cands.size(), 2u);
  EXPECT_EQ(back->cands[1].String(), "[2001:db8:0:0:1::]:9 srflx");
  EXPECT_EQ(MarshalRefusal("busy"), R"({"no":"busy","v":1})");
}

}  // namespace
}  // namespace quillmere::direct
