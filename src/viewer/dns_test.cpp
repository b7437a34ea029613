/*
 * Checks the DNS message code byte by byte, with questions from Query and answers that the tests
 * lay out by hand. Msg grows one buffer through chained calls, and the tests take offsets from
 * that buffer for name pointers and for lengths patched in afterwards. The damaged messages pin
 * down how Parse treats bad input: a message too short for its header is an error, while a fault
 * further on keeps the records read before it. The same messages also go through FuzzParse, which
 * has to return 0.
 */
#include "viewer/dns.h"

#include <gtest/gtest.h>

namespace quillmere::viewer::dns {
namespace {

// Answers built by hand, as a responder lays them out.
struct Msg {
  base::Bytes b = base::Bytes(12, 0);
  explicit Msg(int answers, bool response = true) {
    if (response) b[2] = 0x84;
    // Sets just the low byte of the answer count, so a Msg can announce at most 255 answers. The
    // count is independent of what is appended, which lets a test announce more than it lays out.
    b[7] = static_cast<uint8_t>(answers);
  }
  Msg& Name(const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
      b.push_back(static_cast<uint8_t>(l.size()));
      b.insert(b.end(), l.begin(), l.end());
    }
    b.push_back(0);
    return *this;
  }
  Msg& Pointer(size_t to) {
    // A pointer is two top bits set plus a 14-bit offset from the start of the message: offset 12
    // gives C0 0C.
    b.push_back(static_cast<uint8_t>(0xC0 | to >> 8));
    b.push_back(static_cast<uint8_t>(to));
    return *this;
  }
  Msg& U16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  // type, class IN, TTL 120, then the data
  Msg& Rr(uint16_t type, const base::Bytes& data) {
    // The two middle values are the halves of the 32-bit TTL, high half first.
    U16(type).U16(1).U16(0).U16(120).U16(static_cast<uint16_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
};

TEST(Dns, QueryLayout) {
  const auto q = Query({{{"_pemberlock", "_tcp", "local"}, kPTR}, {{std::string(70, 'x')}, kTXT}});
  // The sixth byte is the low byte of the question count, here 2.
  base::Bytes want = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
  auto name = [&](const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
      want.push_back(static_cast<uint8_t>(l.size()));
      want.insert(want.end(), l.begin(), l.end());
    }
    want.push_back(0);
  };
  name({"_pemberlock", "_tcp", "local"});
  want.insert(want.end(), {0, 12, 0, 1});
  name({std::string(63, 'x')});  // cut to 63
  want.insert(want.end(), {0, 16, 0, 1});
  EXPECT_EQ(q, want);
}

TEST(Dns, ParsesRecordsWithPointers) {
  Msg m(2);
  const size_t service = m.b.size();
  m.Name({"_pemberlock", "_tcp", "local"});
  m.Rr(kPTR, {});
  // The PTR's data: "Studio" then a pointer to the service name.
  Msg& r = m;
  // The record was written with empty data, so its length is the last two bytes. The service name
  // fills bytes 12 to 35 and the fixed fields 36 to 45, so the length sits at 44 and the data
  // starts at 46.
  const size_t data_len_at = r.b.size() - 2;
  const size_t data_at = r.b.size();
  r.b.push_back(6);
  r.b.insert(r.b.end(), {'S', 't', 'u', 'd', 'i', 'o'});
  r.Pointer(service);
  r.b[data_len_at + 1] = static_cast<uint8_t>(r.b.size() - data_at);
  // The second record's name points at the first one's data, which itself ends in a pointer, so
  // reading it takes two jumps.
  r.Pointer(data_at).Rr(kA, {192, 168, 1, 5});

  auto records = Parse(r.b);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].name, (dns::Name{"_pemberlock", "_tcp", "local"}));
  size_t at = (*records)[0].data_at;
  auto target = ReadName(r.b, at);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (dns::Name{"Studio", "_pemberlock", "_tcp", "local"}));
  EXPECT_EQ((*records)[1].name, *target);
  EXPECT_EQ((*records)[1].type, kA);
  EXPECT_EQ(base::Bytes((*records)[1].Data(r.b).begin(), (*records)[1].Data(r.b).end()), (base::Bytes{192, 168, 1, 5}));
}

TEST(Dns, DamagedMessagesKeepWhatCameBefore) {
  auto three = [] {
    Msg m(3);
    for (int i = 0; i < 3; ++i) m.Name({"h" + std::to_string(i), "local"}).Rr(kA, {10, 0, 0, static_cast<uint8_t>(i)});
    return m.b;
  };
  struct Case {
    std::string what;
    base::Bytes msg;
    int records;
    bool fails = false;
  };
  std::vector<Case> cases;
  cases.push_back({"whole", three(), 3});
  auto cut = three();
  // Leaves two of the four address bytes, so the last record's length runs past the end.
  cut.resize(cut.size() - 2);
  cases.push_back({"cut inside the third answer", cut, 2});
  cases.push_back({"short", base::Bytes(11, 0), 0, true});
  Msg query(1, false);
  query.Name({"a"}).Rr(kA, {1, 2, 3, 4});
  cases.push_back({"a query", query.b, 0});
  Msg bad(1);
  bad.b.push_back(0x80);  // one of the top bits only
  cases.push_back({"bad label", bad.b, 0});
  // A record whose name starts a chain of n pointers, laid out after the record.
  auto chain = [](int n) {
    Msg m(1);
    const size_t record = m.b.size();
    m.Pointer(0).Rr(kA, {1, 2, 3, 4});
    const size_t first = m.b.size();
    // Replaces the placeholder pointer now that the offset of the chain is known. This pointer
    // counts as the first of the n.
    m.b[record] = static_cast<uint8_t>(0xC0 | first >> 8);
    m.b[record + 1] = static_cast<uint8_t>(first);
    // Pointer i leads to the slot two bytes further on. The last one lands on the name "x", so n
    // pointers are followed in all.
    for (int i = 1; i < n; ++i) m.Pointer(first + 2 * i);
    m.Name({"x"});
    return m.b;
  };
  cases.push_back({"33 pointers in one name", chain(33), 0});
  cases.push_back({"32 pointers in one name", chain(32), 1});
  const std::string fifty(50, 'a');
  Msg longest(1);
  // Four labels of 1 + 50 bytes, one of 1 + 49 and the closing zero make 204 + 50 + 1 = 255. The
  // next case has five of 51 and the zero, 256.
  longest.Name({fifty, fifty, fifty, fifty, std::string(49, 'a')}).Rr(kA, {1, 2, 3, 4});
  cases.push_back({"a name of 255 bytes", longest.b, 1});
  Msg longer(1);
  longer.Name({fifty, fifty, fifty, fifty, fifty}).Rr(kA, {1, 2, 3, 4});
  cases.push_back({"a name over 255 bytes", longer.b, 0});
  Msg self(1);
  self.Pointer(12);
  cases.push_back({"a pointer to itself", self.b, 0});
  Msg past(1);
  past.Name({"a"}).U16(kA).U16(1).U16(0).U16(0).U16(200);
  cases.push_back({"data past the end", past.b, 0});
  for (const auto& c : cases) {
    auto records = Parse(c.msg);
    EXPECT_EQ(!records, c.fails) << c.what;
    if (records) {
      EXPECT_EQ(static_cast<int>(records->size()), c.records) << c.what;
    }
    EXPECT_EQ(FuzzParse(c.msg.data(), c.msg.size()), 0);
  }
}

TEST(Dns, QuestionsAreSkipped) {
  Msg m(1);
  // One question. It has a name, type and class but no TTL or data, so skipping it as a record
  // would lose the place of the answer.
  m.b[5] = 1;
  m.Name({"_pemberlock", "_tcp", "local"}).U16(kPTR).U16(1);
  m.Name({"h", "local"}).Rr(kA, {1, 2, 3, 4});
  auto records = Parse(m.b);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().name, (dns::Name{"h", "local"}));
}

TEST(Dns, TxtItems) {
  // Keys are lowered in case, the split is at the first '=' so "v==1" gives "=1", and an item
  // without '=' has an empty value. The last item claims 9 bytes where 2 are left and is dropped.
  const base::Bytes data = {5, 'i', 'D', '=', 'a', 'b', 4, 'v', '=', '=', '1', 4, 'f', 'l', 'a', 'g', 9, 'n', '='};
  const auto txt = ParseTxt(data);
  EXPECT_EQ(txt, (std::map<std::string, std::string>{{"id", "ab"}, {"v", "=1"}, {"flag", ""}}));
  // The keys are equal once lowered in case, and the first value stays.
  const base::Bytes twice = {4, 'i', 'd', '=', 'a', 4, 'I', 'D', '=', 'b'};
  EXPECT_EQ(ParseTxt(twice), (std::map<std::string, std::string>{{"id", "a"}}));
}

TEST(Dns, NamesCompareWithoutCaseLabelByLabel) {
  EXPECT_TRUE(SameName({"Studio", "LOCAL"}, {"studio", "local"}));
  EXPECT_FALSE(SameName({"a.b", "local"}, {"a", "b", "local"}));
  // The key has to keep label borders: joining labels with plain dots would make these two names
  // equal.
  EXPECT_NE(NameKey({"a.b", "local"}), NameKey({"a", "b", "local"}));
}

}  // namespace
}  // namespace quillmere::viewer::dns
