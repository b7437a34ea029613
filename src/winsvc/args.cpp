/*
 * Splits a started process's arguments into plain words and numeric handles, and joins words into
 * a Windows command line. Started insists on the parent and stop handles; HasWorkerPipes is the
 * further check for a worker's two pipes.
 */
#include "winsvc/args.h"

#include <charconv>

namespace quillmere::winsvc {

base::Result<StartedArgs> Started(std::span<const std::string> words) {
  StartedArgs out;
  for (const std::string& w : words) {
    const size_t eq = w.find('=');
    // An argument without a leading "--" or without "=" stays a plain word.
    if (!w.starts_with("--") || eq == std::string::npos) {
      out.words.push_back(w);
      continue;
    }
    const std::string_view value = std::string_view(w).substr(eq + 1);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // from_chars stops at the first character that is no digit, so "12x" reads as 12 and is caught
    // only by the end check.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      const char* why = ec == std::errc::result_out_of_range ? "is out of range" : "is not a decimal number";
      return base::Fail(w + ": \"" + std::string(value) + "\" " + why);
    }
    // For "--stop=12" eq is 6, so the name is the 4 characters from index 2. A repeated name keeps
    // its last value.
    out.handles[w.substr(2, eq - 2)] = v;
  }
  if (out.Handle("parent") == 0 || out.Handle("stop") == 0) return base::Fail(std::string(kNotByHand));
  return out;
}

base::Status HasWorkerPipes(const StartedArgs& args) {
  if (args.Handle("in") == 0 || args.Handle("out") == 0) return base::Fail(std::string(kWorkerNotByHand));
  return base::Ok();
}

std::string QuoteArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool backslash = false, space = false;
  for (char c : s) {
    if (c == '"' || c == '\\') backslash = true;
    if (c == ' ' || c == '\t') space = true;
  }
  if (!backslash && !space) return std::string(s);
  if (!backslash) return "\"" + std::string(s) + "\"";
  std::string b;
  if (space) b += '"';
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else {
      // The n backslashes before a quote are already written; n + 1 more make 2n + 1, which reads
      // back as n backslashes and a literal quote.
      if (c == '"') b.append(slashes + 1, '\\');
      slashes = 0;
    }
    b += c;
  }
  if (space) {
    // Backslashes at the end are doubled, or the last would escape the closing quote.
    b.append(slashes, '\\');
    b += '"';
  }
  return b;
}

std::string CommandLine(std::span<const std::string> words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    line += QuoteArg(words[i]);
  }
  return line;
}

}  // namespace quillmere::winsvc
