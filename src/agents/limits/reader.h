#pragma once
// Turns the agents' files in the watched folders into calls on the limits
// store: the account file of each folder says who is signed in there, and the
// logs carry limit messages and usage figures. Owns the read position of every
// log (always the start of a line) and how much of each is read at start.
// Has no lock: its owner makes every call under one lock, or from one thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <variant>
#include <optional>
#include <string>
#include <vector>

#include "agents/limits/folders.h"
#include "agents/limits/readings.h"
#include "agents/limits/store.h"
#include "agents/limits/zone.h"
#include "core/base/error.h"

namespace quillmere::agents::limits {

struct LogFile {
  std::string path, tool, folder;
};

struct FileStamp {
  int64_t size = 0;
  int64_t mod = 0;
  bool operator==(const FileStamp&) const = default;
};

struct Existing {
  std::string path;
  FileStamp stamp;
};
// The Claude Code account file candidates of a folder, in order.
std::vector<std::string> ClaudeAccountFiles(const std::string& home, const std::string& folder);
// The first candidate that exists; when none does, the first candidate's path
// and "does not exist" (missing), else the last other failure.
struct NotFound {
  std::string path;
  bool missing = false;
};
std::variant<Existing, NotFound> FirstExisting(const std::vector<std::string>& candidates);

inline constexpr size_t kLineBuffer = 262144;

class Reader {
 public:
  struct Cost {
    int64_t files = 0, lines = 0, parsed = 0, bytes = 0;
    std::chrono::nanoseconds took{0};
  };
  struct Tailed {
    std::string tool, folder;
    int64_t off = 0;
    std::string user, account;
    bool meta = false;
    Sends sends;
    ZonePtr zone;
    bool primed = false;
    int64_t told_sent = 0;
    std::string told_model;
  };

  Reader(Store& store, std::string home, const Folders& folders);

  void SetFolders(const Folders& folders);
  const Folders& Watched() const { return folders_; }
  void ReadAccounts(bool force);
  void Start(int64_t now);
  void Tail(const std::string& path);
  std::vector<LogFile> LogsIn(const std::function<bool(const std::string&)>& filter);
  std::vector<LogFile> Logs() { return LogsIn(nullptr); }
  std::optional<std::pair<std::string, std::string>> Owner(const std::string& path) const;
  bool Known(const std::string& path) const { return files_.contains(path); }
  Tailed& Follow(const std::string& path, const std::string& tool, const std::string& folder);
  void Forget(const std::function<bool(const std::string&)>& drop);
  std::string CostLine();
  const Tailed* Record(const std::string& path) const;

  ZonePtr zone;
  std::function<bool(const std::string&)> away;
  std::function<void(const std::string&)> on_change;

 private:
  std::optional<std::string> LookClaude(const std::string& folder, bool force, int64_t now);
  std::optional<std::string> LookCodex(const std::string& folder, bool force);
  void Read(const std::string& path, Tailed& t, int64_t since);
  int64_t Lines(const std::string& path, int64_t from, int64_t to, Tailed& t, int64_t since, bool priming);
  void ClaudeLine(Tailed& t, std::string_view line, int64_t since, bool priming);
  void CodexLine(Tailed& t, std::string_view line, int64_t since);
  void CodexMeta(const std::string& path, Tailed& t);
  bool Away(const std::string& folder) const { return away && away(folder); }

  Store& st_;
  std::string home_;
  Folders folders_;
  std::map<std::string, Tailed> files_;
  std::map<std::string, FileStamp> accounts_;
  std::map<std::string, int64_t> looked_at_;
  int64_t started_from_;
  Cost cost_;
};

}  // namespace quillmere::agents::limits
