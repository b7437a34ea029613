/*
 * Holds this viewer's device id, its paired hosts and the bad paths in memory and mirrors them to
 * one JSON file. OpenStore reads and checks the file, fills in a missing id and writes the result
 * back; later changes alter memory under mu_ and then have WriteLocked rewrite the whole file.
 * PathMemory keeps its own table and returns it through a callback that takes the same lock.
 * Readers get copies, so nothing they hold changes behind their back.
 */
#include "viewer/store.h"

#include <algorithm>
#include <system_error>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "core/crypto/random.h"
#include "viewer/times.h"

namespace quillmere::viewer {
namespace fs = std::filesystem;
namespace {

bool IsHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string NewDeviceID() {
  uint8_t b[16];
  crypto::Random(b);
  return base::HexEncode(b);
}

// An absent or null field leaves out untouched and is no error; only a value of another type
// fails.
base::Status ReadString(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Failf("%q is not a text", key);
  out = it->get<std::string>();
  return base::Ok();
}

base::Status ReadTime(const base::Json& j, const char* key, base::Time& out) {
  std::string text;
  if (auto st = ReadString(j, key, text); !st) return st;
  if (text.empty()) return base::Ok();
  auto t = ParseTime(text);
  if (!t) return base::Fail(t.error());
  out = *t;
  return base::Ok();
}

}  // namespace

base::Json Host::ToJson() const {
  base::Json j = base::Json::object();
  j["id"] = id;
  j["name"] = name;
  if (!os.empty()) j["os"] = os;
  if (!desktop.empty()) j["desktop"] = desktop;
  if (!model.empty()) j["model"] = model;
  j["port"] = port;
  // An empty list is written as null, which FromJson reads back as empty.
  j["addresses"] = addresses.empty() ? base::Json(nullptr) : base::Json(addresses);
  if (!last_address.empty()) j["lastAddress"] = last_address;
  if (!relay_url.empty()) j["relayUrl"] = relay_url;
  j["key"] = key;
  j["pairedAt"] = TimeText(paired_at);
  j["lastLinked"] = TimeText(last_linked);
  return j;
}

base::Result<Host> Host::FromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("a host is not an object");
  Host h;
  for (auto [key, out] : {std::pair{"id", &h.id}, {"name", &h.name}, {"os", &h.os}, {"desktop", &h.desktop},
                          {"model", &h.model}, {"lastAddress", &h.last_address}, {"relayUrl", &h.relay_url},
                          {"key", &h.key}}) {
    if (auto st = ReadString(j, key, *out); !st) return base::Fail(st.error());
  }
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Fail("\"port\" is not a whole number");
    const int64_t p = it->get<int64_t>();
    if (p < 0 || p > 65535) return base::Fail("\"port\" is out of range");
    h.port = static_cast<int>(p);
  } else {
    // A missing port becomes 0, the value JoinAddress replaces with 52701.
    h.port = 0;
  }
  if (auto it = j.find("addresses"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("\"addresses\" is not a list");
    for (const auto& a : *it) {
      if (!a.is_string()) return base::Fail("an address is not a text");
      h.addresses.push_back(a.get<std::string>());
    }
  }
  if (auto st = ReadTime(j, "pairedAt", h.paired_at); !st) return base::Fail(st.error());
  if (auto st = ReadTime(j, "lastLinked", h.last_linked); !st) return base::Fail(st.error());
  return h;
}

Store::Store(fs::path file, Clock now) : file_(std::move(file)), now_(std::move(now)) {}

base::Result<std::unique_ptr<Store>> OpenStore(const fs::path& dir, Clock now) {
  std::error_code ec;
  // Only a directory created here is narrowed to its owner; one that already exists keeps its
  // permissions.
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return base::Fail(base::Error::FromSystem(ec, "mkdir", base::PathText(dir)));
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  auto s = std::make_unique<Store>(dir / base::PathFromText(kStoreFile), now ? std::move(now) : Clock(SystemNow));
  base::RemoveLeftovers(s->file_);
  auto text = base::ReadFile(s->file_);
  // A file that is there but cannot be read (not a regular file, a link to
  // nothing, a read error) starts the store empty in memory; the file is
  // left as it is, since writing anew would lose every pairing it may hold.
  if (!text && fs::exists(fs::symlink_status(s->file_, ec))) {
    base::Logf("viewer: %s can't be read (%v); starting with no paired computers, the file is left as it is",
               base::PathText(s->file_), text.error());
    // Makes the first later write move the old file aside. Nothing is written on this path, so the
    // new device id lasts only for this run unless something is saved.
    s->unread_ = true;
    s->device_id_ = NewDeviceID();
    return s;
  }
  if (text) {
    // Content that can be read but is malformed stops the opening, with the path put before the
    // cause. No write has happened by then, so the file stays as it was.
    auto fail = [&](const base::Error& cause) { return base::Fail(base::Errorf("%s: %w", base::PathText(s->file_), cause)); };
    auto j = base::ParseJson(*text);
    if (!j) return fail(j.error());
    if (!j->is_object()) return fail(base::Error("not a JSON object"));
    if (auto st = ReadString(*j, "deviceId", s->device_id_); !st) return fail(st.error());
    if (auto it = j->find("hosts"); it != j->end() && !it->is_null()) {
      if (!it->is_array()) return fail(base::Error("\"hosts\" is not a list"));
      // Remembers that a list was present, so that an empty one is written back as [] and not as
      // null.
      s->hosts_null_ = false;
      for (const auto& e : *it) {
        auto h = Host::FromJson(e);
        if (!h) return fail(h.error());
        s->hosts_.push_back(std::move(*h));
      }
    }
    if (auto it = j->find("badPaths"); it != j->end() && !it->is_null()) {
      if (!it->is_object()) return fail(base::Error("\"badPaths\" is not an object"));
      for (const auto& [key, value] : it->items()) {
        auto b = BadPath::FromJson(value);
        if (!b) return fail(b.error());
        s->bad_paths_[key] = *b;
      }
    }
  }
  // An id that is not 16 bytes of hex would give hosts a shorter, shared id.
  if (!IsHex32(s->device_id_)) s->device_id_ = NewDeviceID();
  std::lock_guard lock(s->mu_);
  // Written at once so that a newly made id is the same at the next start.
  if (auto st = s->WriteLocked(); !st) return base::Fail(st.error());
  return s;
}

// Needs mu_ held by the caller, as it reads all the fields and may clear unread_.
base::Status Store::WriteLocked() {
  if (unread_) {
    // The file that could not be read is kept beside the new one.
    auto aside = base::SetAside(file_);
    // Failing here leaves unread_ set, so nothing is overwritten and the next write tries to move
    // the file again.
    if (!aside) return base::Fail(base::Errorf("%s: %w", base::PathText(file_), aside.error()));
    base::Logf("viewer: %s kept as %s", base::PathText(file_), base::PathText(*aside));
    unread_ = false;
  }
  base::Json j = base::Json::object();
  j["deviceId"] = device_id_;
  if (hosts_null_) {
    j["hosts"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const auto& h : hosts_) list.push_back(h.ToJson());
    j["hosts"] = std::move(list);
  }
  if (!bad_paths_.empty()) {
    base::Json bad = base::Json::object();
    for (const auto& [key, b] : bad_paths_) bad[key] = b.ToJson();
    j["badPaths"] = std::move(bad);
  }
  return base::WriteJsonFile(file_, j);
}

// The result is all zeros when the stored text does not decode to exactly the id's size.
wire::DeviceId Store::DeviceID() const {
  std::lock_guard lock(mu_);
  wire::DeviceId id{};
  if (auto b = base::HexDecode(device_id_); b && b->size() == id.size()) std::copy(b->begin(), b->end(), id.begin());
  return id;
}

std::vector<Host> Store::Hosts() const {
  std::vector<viewer::Host> out;
  {
    std::lock_guard lock(mu_);
    out = hosts_;
  }
  // Sorted on the copy, outside the lock: latest link first, then latest pairing, and full ties
  // stay in stored order.
  std::stable_sort(out.begin(), out.end(), [](const viewer::Host& a, const viewer::Host& b) {
    if (a.last_linked != b.last_linked) return a.last_linked > b.last_linked;
    return a.paired_at > b.paired_at;
  });
  return out;
}

std::optional<Host> Store::Host(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& h : hosts_) {
    if (h.id == id) return h;
  }
  return std::nullopt;
}

// Replaces any entry with the same id and puts the new one at the end. The status is that of the
// file write; memory keeps the host even when the write fails.
base::Status Store::Save(viewer::Host host) {
  std::lock_guard lock(mu_);
  std::erase_if(hosts_, [&](const viewer::Host& old) {
    if (old.id != host.id) return false;
    // The earliest known pairing time survives pairing again: an entry stored with time 100 and
    // saved with 200 keeps 100. A zero time means unknown and is not carried over.
    if (old.paired_at != base::Time{} && old.paired_at < host.paired_at) host.paired_at = old.paired_at;
    return true;
  });
  hosts_.push_back(std::move(host));
  hosts_null_ = false;
  return WriteLocked();
}

// The change runs with mu_ held, so it must not call back into the store. An unknown id changes
// nothing and writes nothing.
void Store::Update(std::string_view id, const std::function<void(viewer::Host&)>& change) {
  std::lock_guard lock(mu_);
  for (auto& h : hosts_) {
    if (h.id != id) continue;
    change(h);
    (void)WriteLocked();  // kept in memory; the next write that works carries it
    return;
  }
}

void Store::Forget(std::string_view id) {
  std::lock_guard lock(mu_);
  std::erase_if(hosts_, [&](const viewer::Host& h) { return h.id == id; });
  (void)WriteLocked();
}

void Store::Linked(std::string_view id, std::string_view address, base::Time when) {
  std::lock_guard lock(mu_);
  for (auto& h : hosts_) {
    if (h.id != id) continue;
    h.last_linked = when;
    // Race reports "relay" as the address of a relayed link; skipping it keeps the last TCP
    // address that worked.
    if (!address.empty() && address != "relay") h.last_address = std::string(address);
  }
  (void)WriteLocked();
}

// Built on first use and only once, even with several callers. The object belongs to the store and
// its callback captures this, so the reference must not be used after the store is gone.
PathMemory& Store::PathMemory() {
  std::call_once(memory_once_, [this] {
    BadPaths stored;
    {
      // Released before the memory is built. PathMemory calls back with its own lock held and then
      // takes this one, so calling its methods while holding mu_ would reverse the order and could
      // deadlock.
      std::lock_guard lock(mu_);
      stored = bad_paths_;
    }
    memory_ = std::make_unique<viewer::PathMemory>(now_, std::move(stored), [this](const BadPaths& entries) {
      std::lock_guard lock(mu_);
      // The callback brings the full table, so entries forgotten in memory vanish from the file
      // too.
      bad_paths_ = entries;
      (void)WriteLocked();
    });
  });
  return *memory_;
}

}  // namespace quillmere::viewer
