#pragma once
// What crosses the guard's two boundaries on the road of a tool call: the
// question and answer lines between the hook process and the running host's
// desk over guard.sock, and the hook output the agent reads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/guard/settings.h"
#include "core/base/json.h"

namespace quillmere::agents::guard {

// The judged part of a question.
struct Risk {
  bool at_least = false;
  std::optional<int64_t> files;
  bool folder = false;
  int64_t more = 0;
  std::string risk;
  std::string what;
};

// The question line.
struct Ask {
  std::string command;
  std::string dir;
  Risk guard;
  int64_t pid = 0;
  double start = 0;
  std::string tool;
  std::string use;
  int64_t v = 1;

  // "<pid>-<whole seconds of start>", the session id of the asking agent.
  std::string Session() const;
  std::string Encode() const;
  // Nothing when the line is not a JSON object of this shape.
  static std::optional<Ask> Decode(std::string_view line);
};

struct Answer {
  std::string decision;
  std::string why;
  bool operator==(const Answer&) const = default;
  std::string Encode() const;
};

// One agent whose hook the guard installs and answers.
struct HookedAgent {
  std::string_view id;
  std::string_view name;
  std::string_view matcher;
};
const std::vector<HookedAgent>& HookedAgents();
const HookedAgent* FindHooked(std::string_view id);
// The display name of a hooked agent; "" for any other id.
std::string ToolName(std::string_view id);

// The desk's socket in the data folder, as the local sockets take it.
std::string SocketPath(const std::filesystem::path& dir);

// Asks the running host's desk one question: the desk's answer, or a fallback
// ("nobody" when no desk of this user answers, "timeout" past `wait`).
Answer AskHost(const std::filesystem::path& dir, std::chrono::milliseconds wait, const Ask& ask);

// The hook output for an answer, or nothing to print.
std::optional<std::string> Output(std::string_view agent, const Answer& answer, std::string_view input,
                                  const Settings& settings);
std::optional<std::string> AllowOutput(std::string_view agent, std::string_view input, std::string_view reason);
// Standard output and standard error when the judging itself failed.
std::pair<std::string, std::string> UncheckedOutput(std::string_view agent);
std::string ReasonTimeout(int64_t minutes);
std::string Say(std::string_view decision, std::string_view reason);

inline constexpr std::string_view kReasonForGood =
    "Allowed for good in this project from the user's phone (Quillmere safety guard).";

// The command text of a tool call, at most 65,536 code points.
std::string CommandOf(std::string_view tool, std::string_view input);
// A command as phones are shown it: trimmed, secrets masked, at most 2000 characters.
std::string Shown(std::string_view text);
// The first 16 hexadecimal digits of the text's SHA-256.
std::string Hex16(std::string_view text);
inline std::string ProjectID(std::string_view dir) { return Hex16(dir); }
// Compact JSON without HTML escaping.
std::string MarshalNoEscape(const base::Json& value);

}  // namespace quillmere::agents::guard
