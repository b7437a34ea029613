#pragma once
// What the assistant tools read and do on the host: its facts, the live
// links, the paired phones, the MIDI port, the apps, the statistics, the
// phones' Control Decks and notices, and the file centre. The program serves
// it from its running services; tests give a fake.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "features/deck/store.h"
#include "features/notices/notices.h"
#include "net/store/pairing_file.h"

namespace quillmere::mcp {

struct HostFacts {
  std::string name;
  std::string system;      // "windows", "linux" or empty (Linux)
  std::string os_version;  // the configured system version
  std::string model;
  std::string version;
  int64_t build = 0;
  bool relay = false;  // anywhere access is configured
};

// One link that finished linking.
struct LiveLink {
  std::string device;
  std::string name;  // the name it introduced itself with, else the stored one
  std::string kind;  // "", "mac" or "linux"
  bool deck = false;      // linked in the deck role
  bool watcher = false;   // the picture goes to it
  int path = 0;           // 0 the link port, 1 the relay, 2 the peer-to-peer path
  base::Time since{};
  bool deck_said = false;      // it sent its Control Deck layout
  bool shows_notices = false;  // and said it shows notices
};

struct MidiFacts {
  bool open = false;
  std::string name;
  int clients = 0;
  bool available = false;
};

struct AppRow {
  std::string id;
  std::string name;
  bool running = false;
  bool icon = false;
};

struct EditDelivery {
  std::string state;  // "applied", "sent" or "queued"
  std::vector<deck::Skip> skipped;
};

struct NoticeDelivery {
  std::string state;     // "shown", "sent" or "queued"
  bool mailbox = false;  // a sealed note was left in the phone's relay mailbox
};

// The file centre's word on who files go to now.
struct FilesPeer {
  std::string device;  // empty when no link carries files
  bool takes_files = false;
};
struct FilesQueued {
  int queued = 0;
  std::vector<std::string> not_sent;  // "name (reason)"
};

class ToolHost {
 public:
  virtual ~ToolHost() = default;
  virtual HostFacts Facts() = 0;
  // Newest first.
  virtual std::vector<LiveLink> LiveLinks() = 0;
  virtual std::vector<store::Device> Devices() = 0;
  // Absent without a MIDI service.
  virtual std::optional<MidiFacts> Midi() = 0;
  // Absent without an app service; a failure is the catalog's.
  virtual std::optional<base::Result<std::vector<AppRow>>> Apps() = 0;

  // One statistics sampler for one call: each Sample is a SYSTEM_STATS value.
  class Sampler {
   public:
    virtual ~Sampler() = default;
    virtual base::Json Sample() = 0;
  };
  virtual std::unique_ptr<Sampler> NewSampler() = 0;

  // The phones' Control Decks as this computer keeps them, and the edits queued there.
  virtual deck::Store& Decks() = 0;
  // Sends a queued edit to the phone's sync link (a notice to the one that
  // shows notices); done is called once, when the phone answers or the
  // host's wait for it ends, maybe before this returns. done must not block.
  virtual void DeliverEdit(const std::string& device, const deck::Edit& edit,
                           std::function<void(EditDelivery)> done) = 0;
  virtual void DeliverNotice(const std::string& device, const notices::Notice& notice,
                             std::function<void(base::Result<NoticeDelivery>)> done) = 0;

  // Absent without a file centre.
  virtual std::optional<FilesPeer> Files() = 0;
  virtual FilesQueued SendFiles(const std::vector<std::filesystem::path>& paths) = 0;
};

// A paired phone's name in every tool text: its stored name, else "the
// phone " and the first 8 characters of its id.
std::string ShownName(const store::Device& device);

}  // namespace quillmere::mcp
