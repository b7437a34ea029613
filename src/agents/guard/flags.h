#pragma once
// Option specs: which options a program may be given for a step to count as
// clearly safe, read from the embedded option file.

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/guard/reader.h"

namespace quillmere::agents::guard {

enum FlagKind {
  kKindFlag = 0,
  kKindValue = 1,
  kKindAttached = 2,
  kKindRead = 3,
  kKindWrite = 4,
  kKindCode = 5,
  kKindWord = 6,
  kKindTwo = 7,
  kKindTwoRead = 8,
  kKindWordOrCode = 9,
  kKindInline = 10,
  kKindTemp = 11,
  kKindDash = 12,
  kKindLoad = 13,
  kKindProperty = 14,
  kKindToolFlags = 15,
  kKindOutputs = 16,
};

struct FlagSpec {
  bool word = false;
  bool stop = false;
  bool any = false;
  bool digits = false;
  bool boolean = false;
  std::set<std::string> ends;
  std::map<char32_t, FlagKind> short_flags;
  std::map<std::string, FlagKind> long_flags;
};

struct ParsedFlags {
  std::string bad;
  std::vector<Word> operands;
  std::vector<Word> reads;
  std::vector<Word> writes;
  std::vector<Word> code;
  std::vector<Word> temps;
  std::vector<Word> loads;       // programs or modules the tool loads
  std::vector<Word> properties;  // NAME=VALUE settings of a build tool
  std::vector<Word> tool_flags;  // flags the tool hands to a program it runs
  std::set<std::string> seen;
  std::map<std::string, std::vector<Word>> values;
  std::vector<Word> rest;
  size_t rest_at = 0;
};

FlagSpec ParseSpec(std::string_view spec);
std::map<std::string, FlagSpec> LoadFlags(std::string_view file);
// The table built from the embedded option file.
const std::map<std::string, FlagSpec>& FlagSpecs();
bool HasSpec(const std::string& key);
// Whether any of the named options was given.
bool Seen(const ParsedFlags& p, std::initializer_list<const char*> names);
ParsedFlags ParseFlags(const std::string& key, const std::vector<Word>& words, std::optional<bool> stop = {});
ParsedFlags ParseFlagsWith(const FlagSpec& spec, const std::vector<Word>& words, std::optional<bool> stop = {});

bool PlainWord(std::string_view text);
bool InlineSetting(std::string_view text);
bool InlineFix(std::string_view text);
// The paths a format list names for writing ("json:out.json,text",
// "output=out.xml").
std::vector<std::string> OutputPaths(std::string_view value);
// A tool-flags value with its package-pattern prefix ("all=") removed.
std::string_view ToolFlagsOf(std::string_view value);

}  // namespace quillmere::agents::guard
