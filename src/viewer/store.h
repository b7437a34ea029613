#pragma once
// What this computer keeps as a viewer of other computers, in viewer.json in
// its data folder: its own device id, one entry per paired host, and the
// path memory's bad paths. Every change is on disk before the operation
// returns; the device key of a host lives only in this file.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "net/wire/handshake.h"
#include "viewer/path_memory.h"

namespace quillmere::viewer {

inline constexpr int kDefaultPort = 52701;
inline constexpr std::string_view kStoreFile = "viewer.json";

// One paired host. Times: base::Time{} means never (written as the year-1 zero time).
struct Host {
  std::string id;       // 32 lower-case hex digits
  std::string name;
  std::string os;       // left out of the file when empty
  std::string desktop;  // likewise
  std::string model;    // likewise
  int port = kDefaultPort;
  std::vector<std::string> addresses;
  std::string last_address;  // "address:port" of the last direct TCP link; never "relay"
  std::string relay_url;     // the host's relay phone URL
  std::string key;           // 64 lower-case hex digits: this viewer's device key with the host
  base::Time paired_at{};
  base::Time last_linked{};

  base::Json ToJson() const;
  static base::Result<Host> FromJson(const base::Json& j);
  bool operator==(const Host&) const = default;
};

using Clock = std::function<base::Time()>;

class Store {
 public:
  // Use OpenStore.
  Store(std::filesystem::path file, Clock now);

  // 16 bytes: this viewer's id with every host.
  wire::DeviceId DeviceID() const;
  // Every host, the most recently linked first, then the later paired first.
  std::vector<viewer::Host> Hosts() const;
  // A copy of the entry with exactly this id.
  std::optional<viewer::Host> Host(std::string_view id) const;
  // Replaces the host's entries with this one (keeping the earliest pairing
  // time), appended last, and writes the file.
  base::Status Save(viewer::Host host);
  // Changes the entry with that id and writes the file; nothing for an unknown id.
  void Update(std::string_view id, const std::function<void(viewer::Host&)>& change);
  // Removes the id's entries and writes the file.
  void Forget(std::string_view id);
  // A link made at when over address ("relay" or an "address:port").
  void Linked(std::string_view id, std::string_view address, base::Time when);
  // Made on first use from the stored bad paths; it saves through this store.
  viewer::PathMemory& PathMemory();

  const std::filesystem::path& file() const { return file_; }

 private:
  friend base::Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path&, Clock);
  base::Status WriteLocked();
  // The file was there but could not be read: the first write sets it aside.
  bool unread_ = false;

  const std::filesystem::path file_;
  const Clock now_;
  mutable std::mutex mu_;
  std::string device_id_;
  std::vector<viewer::Host> hosts_;
  bool hosts_null_ = true;  // never held a host: "hosts" is written as null
  std::map<std::string, BadPath> bad_paths_;
  std::unique_ptr<viewer::PathMemory> memory_;
  std::once_flag memory_once_;
};

// Creates the folder (0700) when missing, reads viewer.json when it can,
// renews a device id that is not 32 hex digits, and writes the file once.
// now: the system clock when unset.
base::Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& dir, Clock now = nullptr);

}  // namespace quillmere::viewer
