#pragma once
// A command-line flag parser with the usual Unix-tool conventions: a flag is
// "-name value" or "-name=value" (two dashes work as one), a switch is
// "-name" alone (or "-name=false"), "--" ends the flags, and parsing stops at
// the first word that is not a flag.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::base {

// Returned by Parse for "-h" and "-help" when no such flag is declared.
const Error& ErrHelp();

class FlagSet {
 public:
  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Int(const std::string& name, int64_t* target, int64_t def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  void Duration(const std::string& name, base::Duration* target, base::Duration def, std::string usage);

  // Fills the targets and returns the words after the flags. A failure's
  // message is the complaint to print before the usage text.
  Result<std::vector<std::string>> Parse(std::span<const std::string> args);

  // The flags in name order with their help texts and defaults, one block each:
  //   "  -port int\n    \tthe port phones link to directly (default 52701)\n"
  std::string Defaults() const;

  // Whether the flag was given on the command line.
  bool Given(const std::string& name) const;
  // Its value as typed, for a message to echo; empty when not given.
  std::string Typed(const std::string& name) const;

 private:
  enum class Kind { kString, kInt, kBool, kDuration };
  struct Flag {
    Kind kind;
    void* target;
    std::string def_text;  // the default as the listing shows it
    bool def_zero;         // the default is the kind's zero value, left out of the listing
    std::string usage;
    bool given = false;
    std::string typed = {};
  };
  void Add(const std::string& name, Flag flag);
  Status Set(Flag& flag, const std::string& value);

  std::map<std::string, Flag> flags_;
};

}  // namespace quillmere::base
