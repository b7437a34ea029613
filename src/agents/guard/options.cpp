#include "agents/guard/options.h"

#include <algorithm>

#include "agents/guard/text.h"

namespace quillmere::agents::guard {

Word Attached(const Word& option, std::string value) {
  Word w = Word::Plain(std::move(value));
  w.dynamic = option.dynamic;
  w.glob = option.glob;
  w.brace = option.brace;
  return w;
}

namespace {

using Forms = std::set<std::string, std::less<>>;
using Means = std::map<std::string, std::vector<std::string>, std::less<>>;

ReadWords Read(const Forms& values, const Means& means, const std::vector<Word>& words, size_t from, bool stop) {
  ReadWords read;
  const auto note = [&](const std::string& form, std::optional<Word> value, size_t at) {
    Option o{{form}, std::move(value), at};
    if (auto it = means.find(form); it != means.end()) o.names = it->second;
    read.options.push_back(std::move(o));
  };
  size_t k = from;
  for (; k < words.size(); ++k) {
    const Word& w = words[k];
    const std::string& t = w.text;
    if (read.dashes) {
      read.operands.push_back(w);
      ++read.dashed;
      continue;
    }
    const bool option = StartsWith(t, "-") && (stop || t != "-");
    if (stop && (w.dynamic || !option)) break;
    if (!option) {
      read.operands.push_back(w);
      continue;
    }
    if (t == "--") {
      read.dashes = true;
      if (stop) {
        ++k;
        break;
      }
      continue;
    }
    const bool has_next = k + 1 < words.size();
    if (StartsWith(t, "--")) {
      const size_t eq = t.find('=');
      const std::string form = t.substr(0, eq);
      if (eq != std::string::npos) {
        note(form, Attached(w, t.substr(eq + 1)), k);
      } else if (values.count(form) && has_next) {
        note(form, words[k + 1], k);
        ++k;
      } else {
        note(form, std::nullopt, k);
      }
      continue;
    }
    // A cluster, letter by letter, up to a letter that takes a value.
    for (size_t c = 1; c < t.size(); ++c) {
      const std::string form = std::string("-") + t[c];
      const std::string rest = t.substr(c + 1);
      if (!values.count(form)) {
        note(form, std::nullopt, k);
        continue;
      }
      if (!rest.empty()) {
        note(form, Attached(w, rest), k);
      } else if (has_next) {
        note(form, words[k + 1], k);
        ++k;
      } else {
        note(form, std::nullopt, k);
      }
      break;
    }
    if (t.size() == 1) note(t, std::nullopt, k);  // a lone "-" before a wrapper's command
  }
  read.end = std::min(k, words.size());
  return read;
}

}  // namespace

ReadWords ReadOptions(const OptionSpec& spec, const std::vector<Word>& words, size_t from, bool stop) {
  return Read(spec.values, spec.means, words, from, stop);
}

ReadWords ReadOptions(const Forms& values, const std::vector<Word>& words, size_t from, bool stop) {
  static const Means kNoMeans;
  return Read(values, kNoMeans, words, from, stop);
}

bool Given(const ReadWords& read, std::initializer_list<std::string_view> names) {
  for (const Option& o : read.options)
    for (const std::string& n : o.names)
      for (std::string_view want : names)
        if (n == want) return true;
  return false;
}

std::vector<Word> ValuesOf(const ReadWords& read, std::initializer_list<std::string_view> names) {
  std::vector<Word> out;
  for (const Option& o : read.options) {
    if (!o.value) continue;
    bool named = false;
    for (const std::string& n : o.names)
      for (std::string_view want : names) named |= n == want;
    if (named) out.push_back(*o.value);
  }
  return out;
}

}  // namespace quillmere::agents::guard
