#pragma once
// Fixture agent folders for the limits tests: a private home with Claude Code
// and Codex folders, their account files, logs written line by line, and
// real-shaped lines of both agents.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agents/limits/readings.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::limits::testing {

namespace fs = std::filesystem;

// Expects ms to be zero or more. For example, 1750000000000 gives 2025-06-15T15:06:40.000Z.
inline std::string Stamp(int64_t ms) {
  const Civil c = CivilFromUnix(ms / 1000);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", (long long)c.year, c.month, c.day, c.hour,
                c.minute, c.second, int(ms % 1000));
  return buf;
}

// Encodes without padding. The byte 0x41 gives the six bits 010000, Q, and the two bits left over
// are filled with zeros to 010000, a second Q. Old bits shifted out of acc do no harm, since fewer
// than six are still waiting when a new byte comes in.
inline std::string Base64Url(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

class Home {
 public:
  Home() {
    fs::create_directories(root / ".claude" / "projects" / "p1");
    fs::create_directories(root / ".codex" / "sessions" / "2025");
  }

  std::string Path() const { return base::PathText(root); }
  std::string Claude() const { return base::PathText(root / ".claude"); }
  std::string Codex() const { return base::PathText(root / ".codex"); }

  void ClaudeAccount(const std::string& uuid, const std::string& email) const {
    (void)base::WriteFileAtomic(root / ".claude.json",
                                R"({"oauthAccount":{"accountUuid":")" + uuid + R"(","emailAddress":")" + email + "\"}}");
  }
  void CodexAuth(const std::string& user, const std::string& account) const {
    // The claims become the middle of three parts joined by dots, the shape of a JWT. The last
    // part is plain text, so this token suits a reader that does not check signatures.
    const std::string claim = R"({"email":"c@example.com","https://issuer.example/auth":{"chatgpt_user_id":")" + user +
                              R"(","chatgpt_account_id":")" + account + R"(","chatgpt_plan_type":"pro"}})";
    (void)base::WriteFileAtomic(root / ".codex" / "auth.json",
                                R"({"tokens":{"id_token":"e30.)" + Base64Url(claim) + R"(.sig","access_token":"tok-secret"}})");
  }
  static void Append(const fs::path& file, const std::string& text) {
    // Binary mode keeps each newline as one byte on every platform, so byte offsets into the log
    // match the text that was appended.
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << text;
  }
  fs::path Transcript() const { return root / ".claude" / "projects" / "p1" / "s1.jsonl"; }
  fs::path Rollout() const { return root / ".codex" / "sessions" / "2025" / "rollout-1.jsonl"; }

  // Must stay declared before root, which is initialised from it. The constructor body then finds
  // both ready.
  base::TempDir temp{"qm-limits"};
  fs::path root = temp.path();
};

inline std::string ClaudeUser(int64_t at) {
  return R"({"type":"user","timestamp":")" + Stamp(at) + R"(","message":{"role":"user","content":"go"}})" "\n";
}
inline std::string ClaudeReply(int64_t at, const std::string& id, const std::string& model) {
  return R"({"type":"assistant","timestamp":")" + Stamp(at) + R"(","message":{"id":")" + id + R"(","model":")" +
         model + R"(","content":[{"type":"text","text":"done"}]}})" "\n";
}
// The message id is made from the time, so two limit lines need different times to have different
// ids. The reset follows the bar as whole seconds.
inline std::string ClaudeLimit(int64_t at, int64_t resets_seconds) {
  return R"({"type":"assistant","isApiErrorMessage":true,"timestamp":")" + Stamp(at) +
         R"(","message":{"id":"e)" + std::to_string(at) + R"(","model":"<synthetic>","content":[{"type":"text","text":"Claude AI usage limit reached|)" +
         std::to_string(resets_seconds) + R"("}]}})" "\n";
}
inline std::string CodexMeta(const std::string& user, const std::string& account) {
  return R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"creator_user_id":")" + user +
         R"(","creator_account_id":")" + account + R"("}})" "\n";
}
// The window is fixed at 300 minutes, which is five hours. The percentage is written with six
// decimals, so 85 becomes 85.000000.
inline std::string CodexUsage(int64_t at, double pct, int64_t resets_seconds) {
  return R"({"timestamp":")" + Stamp(at) +
         R"(","type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":)" +
         std::to_string(pct) + R"(,"window_minutes":300,"resets_at":)" + std::to_string(resets_seconds) + "}}}}\n";
}

}  // namespace quillmere::agents::limits::testing

namespace quillmere::agents::limits::testing {

// A program script made by a test: a POSIX shell script, executable.
inline std::string Script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  const fs::path p = dir / base::PathFromText(name);
  {
    // The inner block closes the file before it is made executable and run; Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  fs::permissions(p, fs::perms::owner_all);
  return base::PathText(p);
}

// A claude that answers the usage request like the real one: some stream
// lines first, then the control response.
inline std::string FakeClaude(const fs::path& dir, double five_hour) {
  // Waits for one line of input before answering, and the answer carries the fixed request id qm1,
  // so the request has to use that id to be matched.
  return Script(dir, "claude",
                "read line\n"
                "echo '{\"type\":\"system\",\"subtype\":\"init\"}'\n"
                "echo '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"qm1\","
                "\"response\":{\"rate_limits_available\":true,\"rate_limits\":{\"five_hour\":{\"utilization\":" +
                    std::to_string(five_hour) + ",\"resets_at\":\"2099-01-01T00:00:00Z\"}}}}}'\n");
}

// A codex app server: answers initialize and then the rate-limit request.
inline std::string FakeCodex(const fs::path& dir, double used) {
  // Reads three lines before it prints anything. A client must therefore send all three, or close
  // its end, without waiting for the answer to id 1.
  return Script(dir, "codex",
                "read a; read b; read c\n"
                "echo '{\"id\":1,\"result\":{}}'\n"
                "echo '{\"id\":2,\"result\":{\"rateLimits\":{\"primary\":{\"usedPercent\":" + std::to_string(used) +
                    ",\"windowDurationMins\":10080,\"resetsAt\":4070908800}}}}'\n");
}

}  // namespace quillmere::agents::limits::testing
