#include "features/deck/store.h"

#include <algorithm>
#include <system_error>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/path_text.h"

namespace quillmere::deck {

namespace fs = std::filesystem;

bool IsDeviceId(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json EditJson(const Edit& e) {
  Json ops = Json::array();
  for (const Op& op : e.ops) ops.push_back(op);
  return Json{{"id", e.id}, {"base", e.base}, {"by", e.by}, {"summary", e.summary},
              {"ops", e.ops.empty() ? Json(nullptr) : ops}};
}

Edit EditFrom(const Json& j) {
  Edit e;
  if (!j.is_object()) return e;
  if (auto it = j.find("id"); it != j.end() && it->is_string()) e.id = it->get<std::string>();
  if (auto it = j.find("base"); it != j.end() && it->is_number_integer()) e.base = it->get<int64_t>();
  if (auto it = j.find("by"); it != j.end() && it->is_string()) e.by = it->get<std::string>();
  if (auto it = j.find("summary"); it != j.end() && it->is_string()) e.summary = it->get<std::string>();
  if (auto it = j.find("ops"); it != j.end() && it->is_array()) {
    for (const Json& op : *it) e.ops.push_back(op);
  }
  return e;
}

namespace {

Json RecordJson(const Record& r) {
  Json pending = Json::array();
  for (const Edit& e : r.pending) pending.push_back(EditJson(e));
  Json j = Json::object();
  j["device"] = r.device;
  j["book"] = BookJson(r.book);
  if (r.palette) j["palette"] = PaletteJson(*r.palette);
  j["notify"] = r.notify;
  j["syncedAt"] = base::FormatRFC3339(r.synced_at);
  j["pending"] = r.pending.empty() ? Json(nullptr) : pending;
  j["seq"] = r.seq;
  return j;
}

std::optional<Record> RecordFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Record r;
  auto device = j.find("device");
  if (device == j.end() || !device->is_string() || !IsDeviceId(device->get<std::string>())) return std::nullopt;
  r.device = device->get<std::string>();
  auto book = j.find("book");
  if (book == j.end() || !book->is_object()) return std::nullopt;
  r.book = BookFrom(*book);
  if (auto p = j.find("palette"); p != j.end() && p->is_object()) r.palette = PaletteFrom(*p);
  if (auto n = j.find("notify"); n != j.end() && n->is_boolean()) r.notify = n->get<bool>();
  if (auto s = j.find("syncedAt"); s != j.end() && s->is_string()) {
    if (auto t = base::ParseRFC3339(s->get<std::string>())) r.synced_at = *t;
  }
  if (auto p = j.find("pending"); p != j.end() && p->is_array()) {
    for (const Json& e : *p) r.pending.push_back(EditFrom(e));
  }
  if (auto s = j.find("seq"); s != j.end() && s->is_number_integer()) r.seq = s->get<int64_t>();
  return r;
}

}  // namespace

std::unique_ptr<Store> Store::Open(fs::path folder, Writer write) {
  std::unique_ptr<Store> store(new Store(std::move(folder), std::move(write)));
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(store->folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    auto text = base::ReadFile(f);
    if (!text) continue;
    auto j = base::ParseJson(*text);
    if (!j) continue;
    if (auto r = RecordFrom(*j)) store->records_[r->device] = std::move(*r);
  }
  return store;
}

void Store::SaveOn(std::function<void()> schedule) {
  std::lock_guard lock(mu_);
  schedule_ = std::move(schedule);
}

base::Status Store::Write(const std::string& device, const std::string& text) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "mkdir", base::PathText(folder_)));
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path path = folder_ / base::PathFromText(device + ".json");
  return write_ ? write_(path, text) : base::WriteFileAtomic(path, text, 0600);
}

void Store::Save() {
  std::lock_guard saving(saving_);
  for (;;) {
    std::string device;
    Json json;
    {
      std::lock_guard lock(mu_);
      if (dirty_.empty()) return;
      device = dirty_.extract(dirty_.begin()).value();
      json = RecordJson(records_.at(device));  // a record, once made, stays
    }
    if (base::Status st = Write(device, base::WriteJson(json)); !st) base::Logf("decks: %s: %v", device, st.error());
  }
}

base::Result<std::optional<Result>> Store::Received(const std::string& device, const Message& message) {
  if (!IsDeviceId(device)) return base::Fail("not a device id");
  auto book = Accept(message);
  if (!book) return tl::unexpected(book.error());
  std::unique_lock lock(mu_);
  Record& r = records_[device];
  r.device = device;
  r.book = std::move(*book);
  r.notify = message.notify;
  r.synced_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (message.palette) r.palette = message.palette;
  if (message.result) {
    auto it = std::find_if(r.pending.begin(), r.pending.end(),
                           [&](const Edit& e) { return e.id == message.result->edit; });
    if (it != r.pending.end()) r.pending.erase(it);
  }
  if (!MarkLocked(device)) return message.result;  // the save already waiting writes this too
  std::function<void()> schedule = schedule_;
  lock.unlock();
  if (schedule) {
    schedule();
  } else {
    Save();
  }
  return message.result;
}

bool Store::Has(const std::string& device) {
  std::lock_guard lock(mu_);
  return records_.contains(device);
}

std::optional<Info> Store::InfoOf(const std::string& device) {
  std::lock_guard lock(mu_);
  auto it = records_.find(device);
  if (it == records_.end()) return std::nullopt;
  return Info{it->second.synced_at, it->second.book.uses, it->second.pending.size(), it->second.notify};
}

std::vector<std::string> Store::Devices() {
  std::lock_guard lock(mu_);
  std::vector<const Record*> all;
  for (const auto& [id, r] : records_) all.push_back(&r);
  std::stable_sort(all.begin(), all.end(), [](const Record* a, const Record* b) { return a->synced_at > b->synced_at; });
  std::vector<std::string> out;
  for (const Record* r : all) out.push_back(r->device);
  return out;
}

std::optional<View> Store::ViewOf(const std::string& device) {
  std::lock_guard lock(mu_);
  auto it = records_.find(device);
  if (it == records_.end()) return std::nullopt;
  View v{Clone(it->second.book), it->second.palette.value_or(Palette{}), it->second.pending.size()};
  for (const Edit& e : it->second.pending) {
    for (const Op& op : e.ops) Apply(v.book, op);
  }
  return v;
}

base::Result<Edit> Store::AddEdit(const std::string& device, const std::string& summary, std::vector<Op> ops) {
  std::lock_guard saving(saving_);
  Edit e;
  Json json;
  bool was_marked = false;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(device);
    if (it == records_.end()) return base::Fail("no layout from that phone yet");
    Record& r = it->second;
    ++r.seq;
    uint8_t random[2];
    base::SecureRandom(random);
    e.id = base::Sprintf("e%d-%s", r.seq, base::HexEncode(random));
    e.base = r.book.rev;
    e.summary = summary;
    e.ops = std::move(ops);
    r.pending.push_back(e);
    // This write holds every change made so far.
    was_marked = dirty_.erase(device) > 0;
    json = RecordJson(r);
  }
  const base::Status saved = Write(device, base::WriteJson(json));
  std::lock_guard lock(mu_);
  Record& r = records_.at(device);
  auto it = std::find_if(r.pending.begin(), r.pending.end(), [&](const Edit& p) { return p.id == e.id; });
  if (!saved) {
    if (it != r.pending.end()) r.pending.erase(it);
    // The save that marked it waits for saving_ and writes the rest.
    if (was_marked) MarkLocked(device);
    return tl::unexpected(saved.error());
  }
  // As a restart would read it back.
  Edit stored = EditFrom(base::ParseJson(base::WriteJson(EditJson(e))).value_or(Json::object()));
  if (it != r.pending.end()) *it = stored;
  return stored;
}

std::vector<Edit> Store::Pending(const std::string& device) {
  std::lock_guard lock(mu_);
  auto it = records_.find(device);
  return it == records_.end() ? std::vector<Edit>{} : it->second.pending;
}

}  // namespace quillmere::deck
