#pragma once
// Reading an object's members from texts other programs write (files, peers, agents).
//
// A member that is absent, or of another type than asked, reads as the fallback: a wrong member costs that member,
// never the rest of the text. Where a whole text must be refused instead, the reader checks the member's type itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace quillmere::base {

// How a JSON number reads as a whole number. Writers differ in how they write counts and times, and the files and
// peers that rely on each reader's rule are already out there, so each reader says which rule it keeps.
struct WholeRule {
  // 2.7 reads as 2 and -2.7 as -2; off: a number written with a fraction or an exponent (30.0 too) is of another
  // type.
  bool decimals = true;
  // A number beyond the range reads as the nearest end of it; off: as no number.
  bool hold = true;
};
// Only numbers written as integers, and only those the range holds.
inline constexpr WholeRule kExactWhole{.decimals = false, .hold = false};

// The member, or nullptr when `object` is no object or has no such member. A null member is there.
const Json* Member(const Json& object, std::string_view key);
// The member unless it is absent or null.
const Json* GivenMember(const Json& object, std::string_view key);

// The value as a whole number under the rule; nothing when it is no number or the rule refuses it.
std::optional<int64_t> WholeNumber(const Json& value, WholeRule rule = {});
// The same for counts, which a 64-bit signed number cannot always hold (window ids): below 0 is out of range.
std::optional<uint64_t> WholeCount(const Json& value, WholeRule rule = {});

// Members present with the type asked.
std::optional<std::string> FindText(const Json& object, std::string_view key);
std::optional<bool> FindFlag(const Json& object, std::string_view key);
std::optional<int64_t> FindInt(const Json& object, std::string_view key, WholeRule rule = {});
std::optional<uint64_t> FindCount(const Json& object, std::string_view key, WholeRule rule = {});
// Any number, as written.
std::optional<double> FindNumber(const Json& object, std::string_view key);
// The member when it is an object.
const Json* FindObject(const Json& object, std::string_view key);

// Members with a fallback for absent and wrongly typed ones.
std::string MemberText(const Json& object, std::string_view key, std::string_view fallback = {});
bool MemberFlag(const Json& object, std::string_view key, bool fallback = false);
int64_t MemberInt(const Json& object, std::string_view key, int64_t fallback = 0, WholeRule rule = {});
uint64_t MemberCount(const Json& object, std::string_view key, uint64_t fallback = 0, WholeRule rule = {});
double MemberNumber(const Json& object, std::string_view key, double fallback = 0);
// The member when it is an object, else null (whose members read as their fallbacks).
const Json& MemberObject(const Json& object, std::string_view key);
// The member when it is a list, else an empty list.
const Json& MemberList(const Json& object, std::string_view key);
// The texts in a list member; its other items are left out.
std::vector<std::string> MemberTexts(const Json& object, std::string_view key);

}  // namespace quillmere::base
