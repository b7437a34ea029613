#pragma once
// The titles a Claude Code session shows in its terminal's tab or window:
// the name the user gave it (its status file) and the "ai-title" its agent
// wrote into the transcript, which is followed from its end so a scan never
// reads a transcript whole. Window matching uses them to tell which window
// shows which session when several run in one terminal app.

#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/activity/tail_file.h"
#include "agents/sessions/session.h"

namespace quillmere::agents::activity {
class Watcher;
}

namespace quillmere::agents::sessions {

// What a session's status file says of its own title and conversation.
struct OwnStatus {
  std::string name;  // trimmed; empty for a derived name
  std::string session_id;
  std::string cwd;
};
std::optional<OwnStatus> ParseOwnStatus(std::string_view bytes, double start);

struct OwnHook {
  std::string session;
  std::string transcript;
};
std::optional<OwnHook> ParseOwnHook(std::string_view bytes, double start);

// The newest ai title in bytes that end at a line end; whole: the first byte begins a line.
std::string LastAITitle(std::string_view bytes, bool whole);

// Follows one transcript for its newest ai title.
class TitleTail {
 public:
  explicit TitleTail(std::string path) : path_(std::move(path)) {}
  std::string Read();
  const std::string& path() const { return path_; }

  static constexpr int64_t kFirstLook = 1 << 20;
  static constexpr int64_t kMostRead = 8 << 20;

 private:
  std::string path_;
  std::string title_;
  int64_t offset_ = 0;
  bool whole_ = true;
  std::optional<agents::activity::FileInfo> file_;
};

class OwnTitles {
 public:
  // The session's own titles: at most two, trimmed, sorted by bytes, no two equal.
  std::vector<std::string> Of(const std::filesystem::path& claude_sessions, const std::filesystem::path& hooks,
                              const agents::activity::Watcher* watcher, const Found& f);
  // Forgets the sessions not among these ids.
  void Keep(const std::vector<std::string>& ids);
  void Forget() {
    tails_.clear();
    keys_.clear();
  }
  size_t Size() const { return tails_.size(); }

 private:
  std::string AITitle(const std::string& id, const OwnStatus& status, const std::string& transcript,
                      const agents::activity::Watcher* watcher, const Found& f);
  void Drop(const std::string& id) {
    tails_.erase(id);
    keys_.erase(id);
  }

  std::map<std::string, TitleTail> tails_;
  std::map<std::string, std::string> keys_;
};

// The list with each session's own titles less those another session of the
// same terminal app claims too; a session loses all of them when another of
// its tool in its app has none (its titles could be that one's).
std::vector<Found> WithoutShared(const std::vector<Found>& found);

}  // namespace quillmere::agents::sessions
