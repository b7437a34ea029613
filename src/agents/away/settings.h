#pragma once
// What each paired phone asked to find in its relay mailbox while it is away
// (notes about the agent sessions, and notices no link showed), stamped with
// the time the phone said it, and the alerts about waiting sessions still out
// in the mailboxes: away-alerts.json in the data folder. The service owns the
// one store and calls it under its own lock.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmere::agents::away {

// "off", "needs" or "all": which notes about agent sessions a phone wants.
using Level = std::string;

struct Setting {
  Level agents = "off";
  bool notices = false;
  bool operator==(const Setting&) const = default;
};

// A setting lasts this long from its stamp, either way (a clock set back
// keeps it).
inline constexpr int64_t kSettingMs = 30LL * 24 * 3600 * 1000;

// The AWAY_SETTING payload; anything unreadable reads as ("off", false).
Setting Parse(std::span<const uint8_t> payload);

// One device's stored setting.
struct Said {
  Setting setting;
  int64_t at = 0;  // Unix ms when the record arrived
  // The setting in force at now (Unix ms): off once 30 days from the stamp.
  Setting Asks(int64_t now_ms) const;
};

// An "agentAlert" note about a waiting session, handed to the mailbox and
// not yet settled.
struct Left {
  std::string id;       // the alert id
  std::string session;  // the session id
  std::string device;
  int64_t at = 0;  // Unix ms when the note was last built
  // Not stored: the mailbox still holds the note; the wait ended meanwhile.
  bool posting = false;
  bool over = false;
};

class Store {
 public:
  static constexpr const char* kFile = "away-alerts.json";

  // The store of <folder>/away-alerts.json; with an empty folder one that
  // is never written. A file that cannot be read starts it empty (a bad one
  // with a log line, and the next save replaces it).
  static Store Open(const std::filesystem::path& folder);

  // Every device with a setting or a left entry, ascending, each once.
  std::vector<std::string> Ids() const;
  // Removes the device's setting and left entries; true when anything went.
  bool Forget(const std::string& device);
  // Removes the left entries the test picks, keeping the others in order;
  // true when any went.
  bool Drop(const std::function<bool(const Left&)>& test);
  // Writes the file when the store has one; failures are logged.
  void Save() const;

  std::map<std::string, Said> devices;  // device id to its setting
  std::vector<Left> left;               // in the order they were added

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere::agents::away
