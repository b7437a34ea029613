#pragma once
// The little of DNS that a one-shot mDNS browse needs: queries to send, and
// a parser of the answers that never trusts a byte (names with compression
// pointers, records cut short, pointer loops).

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quillmere::viewer::dns {

inline constexpr uint16_t kA = 1;
inline constexpr uint16_t kPTR = 12;
inline constexpr uint16_t kTXT = 16;
inline constexpr uint16_t kSRV = 33;

// A name as its labels; a dot inside a label belongs to the label.
using Name = std::vector<std::string>;

// Labels compared without letter case, label by label.
bool SameName(const Name& a, const Name& b);
// The lower-cased labels joined by "." (for maps keyed by name).
std::string NameKey(const Name& n);

struct Question {
  Name name;
  uint16_t type = 0;
};
// A query with id 0, flags 0 and these questions (class IN); labels cut to 63 bytes.
base::Bytes Query(const std::vector<Question>& questions);

struct Record {
  Name name;
  uint16_t type = 0, cls = 0;
  uint32_t ttl = 0;
  size_t data_at = 0;  // where the data starts in the message
  size_t data_len = 0;
  std::span<const uint8_t> Data(std::span<const uint8_t> msg) const { return msg.subspan(data_at, data_len); }
};

// The message's answer, authority and additional records, as far as they
// can be read; a query gives none. Fails only for a message under 12 bytes.
base::Result<std::vector<Record>> Parse(std::span<const uint8_t> msg);
// The name at offset at of the message; at moves past it.
base::Result<Name> ReadName(std::span<const uint8_t> msg, size_t& at);
// Strings of "key=value" (a string without "=" is a key with an empty value), keys lower-cased.
std::map<std::string, std::string> ParseTxt(std::span<const uint8_t> data);

// The fuzz target's entry, run by the tests on chosen inputs too.
int FuzzParse(const uint8_t* data, size_t size);

}  // namespace quillmere::viewer::dns
