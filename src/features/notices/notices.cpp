/*
 * Keeps the notices waiting for each device, in memory and in one JSON file, so that they outlast
 * a restart. Open reads the file back, Add and Ack change a device's list and save the whole map,
 * and For and Waits only read. Fresh judges age by the clock given to Open, and the lists are used
 * under mu_ once the queue is open.
 */
#include "features/notices/notices.h"

#include <array>
#include <chrono>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/json_members.h"
#include "core/base/path_text.h"
#include "core/private/private.h"

namespace quillmere::notices {

namespace {

constexpr const char* kFile = "notify.json";

int64_t UnixMs(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

base::Time SystemNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::optional<Notice> FromJson(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  Notice n{base::MemberText(j, "id"),   base::MemberText(j, "title"), base::MemberText(j, "body"), 0,
           base::MemberText(j, "from"), base::MemberText(j, "url"),   base::MemberText(j, "copy")};
  n.at = base::MemberInt(j, "at");
  return n;
}

}  // namespace

base::Json Notice::ToJson() const {
  base::Json j = {{"id", id}, {"title", title}, {"body", body}, {"at", at}, {"from", from}};
  if (!url.empty()) j["url"] = url;
  if (!copy.empty()) j["copy"] = copy;
  return j;
}

std::string NoticeRecord(const Notice& n) { return base::WriteJson(n.ToJson(), base::kJsonSorted); }

// Six random bytes become twelve hex digits after an n: bytes 0x0A 0xFF would start the id as
// n0aff. url and copy start empty, and ToJson leaves them out while they are.
Notice New(const std::string& from, const std::string& title, const std::string& body) {
  std::array<uint8_t, 6> raw{};
  base::SecureRandom(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "n";
  for (uint8_t b : raw) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return Notice{id, title, body, UnixMs(SystemNow()), from, "", ""};
}

std::unique_ptr<Queue> Queue::Open(const std::filesystem::path& folder, std::function<base::Time()> now) {
  std::unique_ptr<Queue> q(new Queue(folder, now ? std::move(now) : SystemNow));
  const auto text = base::ReadFile(folder / kFile);
  // A missing or unreadable file gives an empty queue rather than an error, and so does text that
  // is no JSON object.
  if (!text) return q;
  const auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return q;
  for (const auto& [device, list] : j->items()) {
    if (!list.is_array()) continue;
    for (const auto& item : list) {
      // Old notices are loaded too, since For and Add sift them.
      if (auto n = FromJson(item)) q->by_device_[device].push_back(std::move(*n));
    }
  }
  return q;
}

// A notice exactly kFreshMs old still counts; one a millisecond older does not.
bool Queue::Fresh(const Notice& n) const { return n.at >= UnixMs(now_()) - kFreshMs; }

base::Status Queue::Add(const std::string& device, const Notice& notice) {
  std::lock_guard lock(mu_);
  std::vector<Notice> kept;
  for (auto& n : by_device_[device]) {
    if (Fresh(n)) kept.push_back(std::move(n));
  }
  kept.push_back(notice);
  // New entries join at the back, so the earliest added go: with a limit of 3, five kept entries
  // would lose the first two.
  if (kept.size() > kMaxPerPhone) kept.erase(kept.begin(), kept.end() - kMaxPerPhone);
  by_device_[device] = std::move(kept);
  return Save();
}

std::vector<Notice> Queue::For(const std::string& device) {
  std::lock_guard lock(mu_);
  std::vector<Notice> out;
  if (const auto it = by_device_.find(device); it != by_device_.end()) {
    for (const auto& n : it->second) {
      if (Fresh(n)) out.push_back(n);
    }
  }
  return out;
}

base::Status Queue::Ack(const std::string& device, const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  const auto it = by_device_.find(device);
  if (it == by_device_.end()) return base::Ok();
  const size_t before = it->second.size();
  std::erase_if(it->second, [&](const Notice& n) { return std::find(ids.begin(), ids.end(), n.id) != ids.end(); });
  // Unknown ids change nothing, so the file is not written again.
  if (it->second.size() == before) return base::Ok();
  if (it->second.empty()) by_device_.erase(it);
  return Save();
}

// Takes no lock itself, as For does; a notice gone stale no longer waits.
bool Queue::Waits(const std::string& device, const std::string& id) {
  for (const auto& n : For(device)) {
    if (n.id == id) return true;
  }
  return false;
}

// The caller holds mu_. The lists have already changed, so after a failure memory is ahead of the
// file until a later save succeeds.
base::Status Queue::Save() {
  if (base::Status st = private_::Folder(base::PathText(folder_)); !st) return st;
  base::Json all = base::Json::object();  // the map keeps the device ids sorted
  for (const auto& [device, list] : by_device_) {
    base::Json arr = base::Json::array();
    for (const auto& n : list) arr.push_back(n.ToJson());
    all[device] = std::move(arr);
  }
  return base::WriteFileAtomic(folder_ / kFile, base::WriteJson(all));
}

}  // namespace quillmere::notices
