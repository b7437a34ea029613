#include "agents/tools.h"

#include <array>

#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillmere::agents {

namespace {

using base::DecodeRune;

const std::array<Tool, 12> kTable{{
    {"claude-code", "Claude Code", {"claude"}, {"@anthropic-ai/claude-code", "/claude/versions/", "/claude-code/"}},
    {"codex", "Codex", {"codex"},
     {"@openai/codex", "/codex-cli/", "codex-aarch64-apple-darwin", "codex-x86_64-apple-darwin",
      "codex-aarch64-unknown-linux", "codex-x86_64-unknown-linux", "codex-aarch64-pc-windows",
      "codex-x86_64-pc-windows"}},
    {"gemini", "Gemini CLI", {"gemini"}, {"@google/gemini-cli"}},
    {"aider", "Aider", {"aider"}, {"aider-chat", "/aider/"}},
    {"opencode", "opencode", {"opencode"}, {"opencode-ai"}},
    {"cursor-agent", "Cursor Agent", {"cursor-agent"}, {"/cursor-agent/"}},
    {"amp", "Amp", {"amp"}, {"@sourcegraph/amp"}},
    {"goose", "Goose", {"goose"}, {}},
    {"copilot", "Copilot CLI", {"copilot"}, {"@github/copilot"}},
    {"qwen", "Qwen Code", {"qwen"}, {"@qwen-code/qwen-code"}},
    {"crush", "Crush", {"crush"}, {"@charmland/crush"}},
    {"droid", "Droid", {"droid"}, {}},
}};

const std::array<const Tool*, 12> kTools = [] {
  std::array<const Tool*, 12> out{};
  for (size_t i = 0; i < kTable.size(); ++i) out[i] = &kTable[i];
  return out;
}();

constexpr std::string_view kRuntimes[] = {"node", "bun", "deno", "npx", "bunx", "pnpx",
                                          "pnpm", "tsx", "uv", "uvx", "pipx"};
constexpr std::string_view kRunnerWords[] = {"x", "run", "exec", "dlx", "tool"};

std::string Slashed(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return "";
  std::string p = Slashed(path);
  size_t end = p.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  p.resize(end + 1);
  const size_t slash = p.rfind('/');
  std::string name = base::ToLower(slash == std::string::npos ? p : p.substr(slash + 1));
  for (std::string_view ext : {".js", ".mjs", ".cjs", ".ts", ".py", ".exe"}) {
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
      name.resize(name.size() - ext.size());
    }
  }
  return name;
}

const Tool* ByName(std::span<const std::string> candidates) {
  for (const Tool* tool : kTools) {
    for (const auto& exe : tool->executables) {
      for (const auto& name : candidates) {
        if (exe == name) return tool;
      }
    }
  }
  return nullptr;
}

const Tool* ByHint(std::string_view text) {
  const std::string t = Slashed(text);
  for (const Tool* tool : kTools) {
    for (const auto& hint : tool->hints) {
      if (t.find(hint) != std::string::npos) return tool;
    }
  }
  return nullptr;
}

bool IsRuntime(std::string_view name) {
  if (name.starts_with("python")) return true;
  for (auto r : kRuntimes) {
    if (r == name) return true;
  }
  return false;
}

bool IsRunnerWord(std::string_view w) {
  for (auto r : kRunnerWords) {
    if (r == w) return true;
  }
  return false;
}

long FirstRune(std::string_view s) { return s.empty() ? -1 : DecodeRune(s).first; }

bool IsSpinner(long r) { return (r >= 0x2801 && r <= 0x28FF) || r == 0x25D0 || r == 0x25D1; }

}  // namespace

std::span<const Tool* const> Tools() { return kTools; }
const Tool* const ClaudeCode = &kTable[0];
const Tool* const Codex = &kTable[1];
const Tool* const Gemini = &kTable[2];

const Tool* Match(std::string_view exe, std::span<const std::string> words) {
  const std::string candidates[] = {BaseName(exe), words.empty() ? std::string() : BaseName(words[0])};
  if (const Tool* t = ByName(candidates)) return t;
  if (const Tool* t = ByHint(exe)) return t;
  if (!IsRuntime(candidates[0]) && !IsRuntime(candidates[1])) return nullptr;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.starts_with("-") || IsRunnerWord(w)) continue;
    const std::string script[] = {BaseName(w)};
    if (const Tool* t = ByName(script)) return t;
    return ByHint(w);
  }
  return nullptr;
}

const Tool* HintedByTitle(std::string_view title) {
  const long first = FirstRune(title);
  if (first == 0x2733 || first == 0x25D0 || first == 0x25D1) return ClaudeCode;
  if (title.find("Action Required") != std::string_view::npos) return Codex;
  const std::string lower = base::ToLower(title);
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < lower.size();) {
    const auto [r, n] = DecodeRune(std::string_view(lower).substr(i));
    if (r == '-' || base::IsLetter(r)) {
      word.append(lower, i, n);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    i += n;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return ByName(words);
}

Mark MarkOf(std::string_view title, std::string_view toolID) {
  if (title.empty()) return Mark::None;
  const long first = FirstRune(title);
  if (toolID == "codex" && title.find("Action Required") != std::string_view::npos) return Mark::ActionRequired;
  if (IsSpinner(first)) return Mark::Spinner;
  if (toolID == "claude-code" && first == 0x2733) return Mark::Star;
  return Mark::None;
}

std::string SteadyTitle(std::string_view title) {
  constexpr std::string_view kBang = "[ ! ] Action Required";
  constexpr std::string_view kDot = "[ . ] Action Required";
  if (title.starts_with(kBang)) {
    title.remove_prefix(kBang.size());
    if (title.starts_with(kDot)) title.remove_prefix(kDot.size());
  }
  while (!title.empty()) {
    const auto [r, n] = DecodeRune(title);
    const bool skip = r == 0x2733 || r == 0x25D0 || r == 0x25D1 || (r >= 0x2800 && r <= 0x28FF) ||
                      base::IsUnicodeSpace(r) || r == 0xB7 || r == '*' || r == '|';
    if (!skip) break;
    title.remove_prefix(n);
  }
  return std::string(base::TrimSpace(title));
}

}  // namespace quillmere::agents
