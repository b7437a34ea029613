#include "core/proc/batch.h"

#include "core/base/format.h"

namespace quillmere::proc {

bool IsBatchFile(std::string_view program) {
  const size_t slash = program.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == "cmd" || ext == "bat";
}

std::string QuoteWindowsArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool needs_backslash = false, has_space = false;
  for (char c : s) {
    if (c == '"' || c == '\\') needs_backslash = true;
    if (c == ' ' || c == '\t') has_space = true;
  }
  if (!needs_backslash && !has_space) return std::string(s);
  std::string out;
  if (!needs_backslash) {
    out += '"';
    out += s;
    out += '"';
    return out;
  }
  if (has_space) out += '"';
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      slashes++;
    } else {
      // Backslashes only escape when a quote follows them.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  if (has_space) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += QuoteWindowsArg(a);
  }
  return line;
}

base::Result<CmdLine> ThroughCmd(std::string_view batch, const std::vector<std::string>& args,
                                 std::string_view system_dir) {
  const auto unsafe = [](std::string_view s) { return s.find_first_of("\"\r\n%!^&|<>") != std::string_view::npos; };
  if (unsafe(batch)) return base::Failf("%q can't be passed to a batch file safely", batch);
  for (size_t i = 1; i < args.size(); i++) {
    if (unsafe(args[i])) return base::Failf("%q can't be passed to a batch file safely", args[i]);
  }
  CmdLine cmd;
  cmd.program = std::string(system_dir);
  if (!cmd.program.empty() && cmd.program.back() != '\\' && cmd.program.back() != '/') cmd.program += '\\';
  cmd.program += "cmd.exe";
  std::string inner = QuoteWindowsArg(batch);
  for (size_t i = 1; i < args.size(); i++) {
    inner += ' ';
    inner += QuoteWindowsArg(args[i]);
  }
  cmd.command_line = QuoteWindowsArg(cmd.program) + " /d /s /c \"" + inner + "\"";
  return cmd;
}

}  // namespace quillmere::proc
