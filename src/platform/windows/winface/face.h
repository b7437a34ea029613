#pragma once
// The rules of the Windows app face of the host that decide things: its two
// settings in settings.json, the name of the one-copy-per-data-folder mutex,
// when the computer and its display are held awake, the arguments and
// environment of a restart, and the continue entries as the window lists
// them. The features it reads (keep-awake, continues) come through small
// interfaces that `run` fills, absent where the feature doesn't run.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "platform/windows/winui/model.h"

namespace quillmere::winface {

namespace fs = std::filesystem;

struct Settings {
  bool anywhere = true;
  bool stay_awake = true;
};
// Both on when the file is missing, unreadable or no JSON; a key that is
// absent or not a boolean keeps its default.
Settings LoadSettings(const fs::path& dir);
// {"anywhere":…,"stayAwake":…} and a line end, mode 0600, written whole straight
// to the file as the other small switches are (no temporary name left behind).
base::Status SaveSettings(const fs::path& dir, const Settings& s);

// "Local\Quillmere-" and 16 hex digits of the SHA-256 of the cleaned, lower-cased folder path.
std::string OnlyOneName(const fs::path& dir);

// The process id in QUILLMERE_AFTER, when it is a decimal number.
std::optional<uint32_t> AfterPid(std::string_view value);

struct Awake {
  bool system = false, display = false;
  bool operator==(const Awake&) const = default;
};
// Held while a phone is linked, or while plugged in with stay-awake on (a
// power state that can't be read counts as plugged in); the display while a
// picture is being sent.
Awake WantAwake(bool linked, bool stay_awake, std::optional<bool> on_battery, bool streaming);

// The arguments of the program started again: without the one-time flags.
std::vector<std::string> RestartArgs(std::span<const std::string> args);
// Its environment: this one's, QUILLMERE_AFTER with this process's id, then the extra variables.
std::vector<std::string> RestartEnv(std::vector<std::string> env, uint32_t pid, std::span<const std::string> extra);

// Starting again for a change only a new process takes (anywhere access):
// once nobody uses the host (checked every `every`, `waiting` called while
// somebody does), the host closes and only then the new copy starts, so that
// the phones see this copy end before the next one takes the port. Ends
// without closing anything when `stop` ends first. With the host closed
// there is no going back, so a start that fails is tried again, `every`
// apart, up to `starts` times in all; then its failure is given.
struct Restart {
  std::function<bool()> in_use;
  std::function<void()> waiting;
  std::function<void()> close_host;
  std::function<base::Status()> start;  // on success this copy stops
  base::Duration every = std::chrono::seconds(2);
  int starts = 3;
};
base::Status RestartWhenFree(const base::Context& stop, const Restart& r);

// The keep-awake keeper as the face reads it.
class AwakeKeeper {
 public:
  virtual ~AwakeKeeper() = default;
  virtual bool OnBattery() = 0;  // its "awake on battery" setting
  virtual base::Status SetOnBattery(bool on) = 0;
  virtual bool Held() = 0;  // whether it holds the computer awake now
};

// The continue service as the face reads it.
struct ContinueEntry {
  std::string id, tool, folder, text;
  int64_t due_unix_ms = 0;
};
class Continues {
 public:
  virtual ~Continues() = default;
  virtual std::vector<ContinueEntry> Entries() = 0;
  virtual base::Status Cancel(const std::string& id) = 0;
};

// The window's continues: display-safe lines, earliest first.
std::vector<winui::Continue> ContinueList(const std::vector<ContinueEntry>& entries);

}  // namespace quillmere::winface
