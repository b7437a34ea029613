/*
 * Parses command-line words into variables the caller owns. Declaring a flag writes its default to
 * the target at once and files a record under the flag's name; Parse then finds each name, and Set
 * converts the text by the record's kind and stores it through the untyped pointer. Targets must
 * therefore outlive parsing. Flags before a bad one have already been stored when Parse fails.
 */
#include "core/base/flags.h"

#include <cerrno>
#include <limits>

namespace quillmere::base {

namespace {

// A whole number with an optional sign and a 0x, 0o, 0b or leading-0 base prefix.
Result<int64_t> ParseInt(const std::string& text) {
  // The sign comes off before the base prefix, so "-0x10" is -16. A lone "0" stays decimal, "010"
  // is 8, and "08" fails because 8 is no octal digit.
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 turns a capital letter into its small one, so "0X" works like "0x".
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // Catches empty text, a bare sign and a bare prefix such as "0x".
  if (s.empty()) return Fail("parse error");
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  uint64_t v = 0;
  bool range = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return Fail("parse error");
    if (d >= base) return Fail("parse error");
    // Tests v * base + d > limit without computing it, as the product could wrap. The loop goes on
    // after an overflow so that a bad digit further along is still reported as a parse error.
    if (v > (limit - uint64_t(d)) / uint64_t(base)) range = true;
    if (!range) v = v * uint64_t(base) + uint64_t(d);
  }
  if (range) return Fail("value out of range");
  // 2^63 does not fit in int64_t, so the smallest value can't be made by negating and is returned
  // directly.
  if (neg) return v == (uint64_t(1) << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail("parse error");
}

}  // namespace

const Error& ErrHelp() {
  // Allocated once and never freed, so the reference stays valid even while the program exits.
  static const Error& e = *new Error(Error::Sentinel("flag: help requested"));
  return e;
}

// Declaring a name again replaces the earlier record, including its target.
void FlagSet::Add(const std::string& name, Flag flag) { flags_[name] = std::move(flag); }

void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  Add(name, {Kind::kString, target, Quote(def), def.empty(), std::move(usage)});
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  Add(name, {Kind::kInt, target, std::to_string(def), def == 0, std::move(usage)});
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  Add(name, {Kind::kBool, target, def ? "true" : "false", !def, std::move(usage)});
}

void FlagSet::Duration(const std::string& name, base::Duration* target, base::Duration def,
                       std::string usage) {
  *target = def;
  Add(name, {Kind::kDuration, target, FormatDuration(def), def.count() == 0, std::move(usage)});
}

// The kind alone decides which type the target is cast to, so it must match the pointer given at
// declaration. A value that fails to convert leaves the target, given and typed as they were.
Status FlagSet::Set(Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = value;
      break;
    case Kind::kInt: {
      auto v = ParseInt(value);
      if (!v) return Fail(v.error());
      *static_cast<int64_t*>(flag.target) = *v;
      break;
    }
    case Kind::kBool: {
      auto v = ParseBool(value);
      if (!v) return Fail(v.error());
      *static_cast<bool*>(flag.target) = *v;
      break;
    }
    case Kind::kDuration: {
      auto v = ParseDuration(value);
      if (!v) return Fail("parse error");
      *static_cast<base::Duration*>(flag.target) = *v;
      break;
    }
  }
  flag.given = true;
  flag.typed = value;
  return Ok();
}

Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    // An empty word or a lone "-" is an ordinary word and ends the flags, staying in the result.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = word.substr(dashes);
    // Refuses "--" followed by nothing usable, as in "---port" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + word);
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first "=" splits: "dir=/x=y" gives the name "dir" and the value "/x=y".
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked at only after the lookup fails, so a declared "h" or "help" takes precedence.
      if (name == "help" || name == "h") return Fail(ErrHelp());
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.kind == Kind::kBool) {
      // A switch never takes the next word: in "-relay-only run", "run" is left over.
      if (!has_value) value = "true";
      if (Status s = Set(flag, value); !s) {
        return Fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, s.error()));
      }
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return Fail("flag needs an argument: -" + name);
      // The next word is taken whatever it looks like, so "-port -5" gives -5.
      value = args[i++];
    }
    if (Status s = Set(flag, value); !s) {
      return Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, s.error()));
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    // A switch adds no type word, so "  -v" is 4 characters and keeps its help beside it, while "
    // -p int" is 8 and does not.
    std::string line = "  -" + name;
    switch (flag.kind) {
      case Kind::kString: line += " string"; break;
      case Kind::kInt: line += " int"; break;
      case Kind::kDuration: line += " duration"; break;
      case Kind::kBool: break;
    }
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = flag.usage;
    // The six characters put in begin with a newline themselves; stepping over them keeps the loop
    // from finding it again forever.
    for (size_t at = 0; (at = usage.find('\n', at)) != std::string::npos; at += 6) {
      usage.replace(at, 1, "\n    \t");
    }
    line += usage;
    if (!flag.def_zero) line += " (default " + flag.def_text + ")";
    out += line + "\n";
  }
  return out;
}

bool FlagSet::Given(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

// A switch given without a value reads "true" here, the text Parse fills in.
std::string FlagSet::Typed(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() ? it->second.typed : std::string();
}

}  // namespace quillmere::base
