#pragma once
// Options as getopt-style programs read them. "-abc" is -a -b -c up to a
// letter that takes a value, which takes the rest of the word or, when none
// is left, the next word; "--name=value" holds its value, and a long option
// that takes a value takes the next word when it holds none. The git rules
// and the wrappers read their words through this one reader, so that a
// cluster (-pq, -Eu root) or a long form (--chdir=/x) means to the guard
// what it means to the program.

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/guard/reader.h"

namespace quillmere::agents::guard {

struct OptionSpec {
  // Written forms ("-u", "--user") of the options that take a value.
  std::set<std::string, std::less<>> values;
  // What a written form stands for when that is another form, or several
  // ("-p": "--prune"; "-D": "--delete" and "--force").
  std::map<std::string, std::vector<std::string>, std::less<>> means;
};

struct Option {
  std::vector<std::string> names;  // the forms it stands for
  std::optional<Word> value;
  size_t at = 0;  // index of its word
};

struct ReadWords {
  std::vector<Option> options;
  std::vector<Word> operands;  // neither options nor their values; every word after "--"
  bool dashes = false;         // a "--" ended the options
  size_t dashed = 0;           // the operands after it
  size_t end = 0;              // the index after the last word read
};

// Reads words from index from. With stop, reading ends at the first word that
// is dynamic or does not begin with "-" (a lone "-" is then an option), as a
// wrapper reads its options before the command it runs; else every word is
// read and a lone "-" is an operand.
ReadWords ReadOptions(const OptionSpec& spec, const std::vector<Word>& words, size_t from = 0, bool stop = false);
// The same for a program whose options have no other names: values are the
// written forms that take a value.
ReadWords ReadOptions(const std::set<std::string, std::less<>>& values, const std::vector<Word>& words, size_t from,
                      bool stop);

// A value attached to its option word, as a word of its own: it keeps the
// option word's dynamic, glob and brace flags.
Word Attached(const Word& option, std::string value);

bool Given(const ReadWords& read, std::initializer_list<std::string_view> names);
// The values given to the named options, in order.
std::vector<Word> ValuesOf(const ReadWords& read, std::initializer_list<std::string_view> names);

}  // namespace quillmere::agents::guard
