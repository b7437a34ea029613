/*
 * Builds DNS queries and reads replies from untrusted datagrams. Parse walks the message from its
 * 12-byte header through the questions to the records, using ReadName for each name, and keeps
 * what it read before the first damaged part. Records hold offsets into the message rather than
 * bytes, so the same message must be at hand when their data is read. FuzzParse drives these
 * readers together on arbitrary input.
 */
#include "viewer/dns.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

namespace quillmere::viewer::dns {
namespace {

// Bounds the pointers followed in one name, as a pointer aimed at itself would otherwise loop
// forever.
constexpr int kMostPointers = 32;
// No DNS name is longer; pointers could otherwise make a short datagram spell
// names of thousands of labels.
constexpr size_t kMostNameBytes = 255;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Big-endian, so 01 2C is 300. The caller must have checked that both bytes lie in the message.
uint16_t U16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

void Put16(base::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string NameKey(const Name& n) {
  std::string out;
  for (const auto& l : n) {
    // A label's own dots are escaped so that two names never share a key.
    for (char c : Lower(l)) {
      // The backslash needs escaping too: without it the labels "a\" and "b" would give the same
      // key as the single label "a.b".
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out;
}

base::Bytes Query(const std::vector<Question>& questions) {
  base::Bytes out(12, 0);
  out[4] = static_cast<uint8_t>(questions.size() >> 8);
  out[5] = static_cast<uint8_t>(questions.size());
  for (const auto& q : questions) {
    for (const auto& label : q.name) {
      // A longer length would set the top two bits of the length byte, which mark a pointer rather
      // than a label.
      const size_t n = std::min<size_t>(label.size(), 63);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), label.begin(), label.begin() + static_cast<std::ptrdiff_t>(n));
    }
    out.push_back(0);
    Put16(out, q.type);
    Put16(out, 1);  // IN, without the unicast-response bit
  }
  return out;
}

// Moves at only on success; on failure it stays where it was.
base::Result<Name> ReadName(std::span<const uint8_t> msg, size_t& at) {
  Name name;
  size_t pos = at;
  std::optional<size_t> after;  // where the caller goes on: past the first pointer
  int pointers = 0;
  // Starts at 1 for the closing zero byte, which counts towards the limit.
  size_t bytes = 1;
  while (true) {
    if (pos >= msg.size()) return base::Fail("short message");
    const uint8_t len = msg[pos];
    if (len == 0) {
      if (!after) after = pos + 1;
      break;
    }
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return base::Fail("short message");
      if (++pointers > kMostPointers) return base::Fail("name loop");
      if (!after) after = pos + 2;
      // The low 14 bits are an offset from the start of the message: C0 0C leads to 12, the first
      // byte after the header.
      pos = static_cast<size_t>(len & 0x3F) << 8 | msg[pos + 1];
      continue;
    }
    // Only 00 and 11 are valid top bits, so from here len is at most 63.
    if ((len & 0xC0) != 0) return base::Fail("bad label");
    if (pos + 1 + len > msg.size()) return base::Fail("short message");
    bytes += 1 + len;
    if (bytes > kMostNameBytes) return base::Fail("name too long");
    name.emplace_back(reinterpret_cast<const char*>(msg.data() + pos + 1), len);
    pos += 1 + len;
  }
  at = *after;
  return name;
}

base::Result<std::vector<Record>> Parse(std::span<const uint8_t> msg) {
  if (msg.size() < 12) return base::Fail("short message");
  std::vector<Record> out;
  if ((msg[2] & 0x80) == 0) return out;  // a query
  size_t at = 12;
  for (int i = 0, n = U16(msg, 4); i < n; ++i) {
    if (!ReadName(msg, at)) return out;
    // Skips the question's type and class, two bytes each.
    at += 4;
    if (at > msg.size()) return out;
  }
  // The three sections follow one another in the same format, so one loop over the sum reads them
  // all.
  const int records = U16(msg, 6) + U16(msg, 8) + U16(msg, 10);
  for (int i = 0; i < records; ++i) {
    auto name = ReadName(msg, at);
    if (!name) return out;
    // The fixed part is ten bytes: type, class, four of lifetime and the data length.
    if (at + 10 > msg.size()) return out;
    Record r;
    r.name = std::move(*name);
    r.type = U16(msg, at);
    r.cls = U16(msg, at + 2);
    r.ttl = static_cast<uint32_t>(U16(msg, at + 4)) << 16 | U16(msg, at + 6);
    r.data_len = U16(msg, at + 8);
    r.data_at = at + 10;
    // Guarantees that Record::Data stays inside this message; FuzzParse aborts if it ever fails to
    // hold.
    if (r.data_at + r.data_len > msg.size()) return out;
    at = r.data_at + r.data_len;
    out.push_back(std::move(r));
  }
  return out;
}

std::map<std::string, std::string> ParseTxt(std::span<const uint8_t> data) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < data.size()) {
    const size_t len = data[at];
    // A string running past the end stops the loop, and the pairs already read are kept.
    if (at + 1 + len > data.size()) break;
    const std::string item(reinterpret_cast<const char*>(data.data() + at + 1), len);
    at += 1 + len;
    // Only the first "=" splits, so "a=b=c" gives the value "b=c".
    const size_t eq = item.find('=');
    // A key given twice counts as first given (DNS-SD's rule).
    out.emplace(Lower(item.substr(0, eq)), eq == std::string::npos ? std::string() : item.substr(eq + 1));
  }
  return out;
}

int FuzzParse(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> msg(data, size);
  auto records = Parse(msg);
  if (!records) return 0;
  for (const auto& r : *records) {
    if (r.data_at + r.data_len > size) std::abort();
    const auto d = r.Data(msg);
    (void)ParseTxt(d);
    // Names inside the data are read from the whole message, because their pointers count from its
    // start.
    size_t at = r.data_at;
    (void)ReadName(msg, at);
    // An SRV record has priority, weight and port, six bytes in all, before its target name.
    if (r.type == kSRV && d.size() >= 6) {
      size_t target = r.data_at + 6;
      (void)ReadName(msg, target);
    }
    (void)NameKey(r.name);
  }
  return 0;
}

}  // namespace quillmere::viewer::dns
