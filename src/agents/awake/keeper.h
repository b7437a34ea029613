#pragma once
// The keep-awake keeper: holds the system's keep-awake request while agents
// work or wait for the user and while a continue after a usage limit is
// due, and lets go five minutes after the last of them. On battery it holds
// only when the user switched the battery setting on (kept in awake.json).
// When the computer is about to sleep, or the program quits, while agents
// were busy, it tells the phones through its Leave hook.
//
// It is a background watcher of the sessions service, which calls Checked
// after every check; one lock guards its state, and the system's Hold is
// called under it. Leave and Reconsider are called without it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/awake/system.h"
#include "agents/sessions/service.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/service.h"

namespace quillmere::agents::awake {

inline constexpr const char* kFile = "awake.json";

// One scheduled continue, as far as the keeper counts it (Unix ms).
struct Waiting {
  int64_t made = 0;
  int64_t due = 0;
};

// Writes dir's awake.json with the setting and the time now.
base::Status Save(const std::filesystem::path& dir, bool on);
// The battery setting of dir's awake.json; false when missing or unreadable.
bool Load(const std::filesystem::path& dir);

class Keeper : public agents::sessions::Background {
 public:
  // Reads the setting and a first power reading, and subscribes to the
  // system's going-away word; sys may be null (then nothing is held).
  Keeper(std::filesystem::path dir, std::shared_ptr<System> sys);
  ~Keeper() override;
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Set before Start; each may be absent.
  std::function<void(const std::string& why, std::chrono::milliseconds wait)> leave;
  std::function<void()> reconsider;
  std::function<std::vector<Waiting>()> continues;
  std::function<int64_t()> now = SystemNow;
  std::chrono::milliseconds refresh_every{30'000};

  static int64_t SystemNow();

  // Starts the task that reads the setting and the power every 30 s.
  void Start();

  void Checked(const std::vector<agents::sessions::Session>& list, agents::sessions::Time at) override;
  void Stopped() override;
  bool Wanted(agents::sessions::Time at) override;
  void Watches(const std::shared_ptr<agents::sessions::Client>&, bool) override {}

  // The "awake" object of the session list; none without a system.
  std::optional<base::Json> Wire();
  bool Held();
  // The battery setting (not whether the computer runs on battery).
  bool OnBattery();
  // A word to stay awake on battery too, made at stamp (Unix ms, 0 for now):
  // whether it was taken (not older than the last change), and the save's error.
  std::pair<bool, base::Status> SetOnBatteryAt(bool on, int64_t stamp);
  // The program quits: the phones are told when agents were busy.
  void Quit(std::chrono::milliseconds wait);
  // Ends the task, drops the request and closes the system; once.
  void Close();

  // The 30-s step: reads the setting and the power; whether the may-hold answer changed.
  bool Refresh();
  // The system's word that it goes away.
  void Before(const std::string& why);

 private:
  bool AllowedLocked() const { return !power_.on_battery || battery_; }
  void HoldLocked(bool want, int64_t at);
  void Read();
  void Away(std::string why, std::chrono::milliseconds wait);
  void Every();

  const std::filesystem::path file_;  // empty without a data folder
  std::shared_ptr<System> sys_;

  std::mutex mu_;
  bool battery_ = false;
  int64_t changed_at_ = 0;
  std::optional<std::filesystem::file_time_type> stamp_;
  Power power_;
  int busy_ = 0;
  int64_t checked_ = 0;
  int64_t busy_at_ = 0;
  bool held_ = false;
  int64_t retry_at_ = 0;
  std::string failure_;
  int64_t noted_ = 0;
  bool going_ = false;
  bool closed_ = false;

  base::Service service_;
  base::Timer timer_{service_};
};

}  // namespace quillmere::agents::awake
