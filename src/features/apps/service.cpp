#include "features/apps/service.h"

#include <algorithm>

#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/json_members.h"
#include "core/base/log.h"
#include "core/base/unicode.h"
#include "core/shown/shown.h"

namespace quillmere::apps {

namespace {

constexpr size_t kMaxIconKeys = 96;
constexpr size_t kMaxCachedIcons = 1000;
constexpr size_t kShownMax = 200;  // code points of a name or title in a log line

std::string Shown(std::string_view text) { return shown::Line(text, kShownMax); }

std::string Encode(const base::Json& j) { return base::WriteJson(j, base::kJsonStandard); }

// Numbers in the phone's asks beyond what a pid, a count or a window id can be name none.
constexpr base::WholeRule kShellWhole{.hold = false};

base::Json Parsed(const base::Bytes& payload) {
  auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return base::Json::object();
  return std::move(*j);
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::string LastElement(std::string_view p) {
  const size_t slash = p.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

const char* ActionWord(uint8_t kind) {
  static const char* const words[] = {"activate", "open", "hide", "quit", "newWindow", "raise"};
  return words[kind - protocol::kActivateApp];
}

base::Json WindowsJson(const std::vector<AppWindow>& windows) {
  base::Json list = base::Json::array();
  for (const auto& w : windows) {
    base::Json o = base::Json::object();
    o["n"] = w.n;
    o["title"] = w.title;
    o["minimized"] = w.minimized;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace

Service::Service(std::shared_ptr<Shell> shell, Options options) : shell_(std::move(shell)), options_(options) {
  service_.Post([this] { tick_.Arm(options_.tick, [this] { Tick(); }); });
  // The shell's change signal can only be waited on: one task waits.
  service_.Spawn([this](std::stop_token) { Changes(); });
}

Service::~Service() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  room_.notify_all();
  service_.Stop();
}

void Service::Post(std::function<void()> fn, bool wait_for_room) {
  {
    std::unique_lock lock(mu_);
    if (wait_for_room) room_.wait(lock, [&] { return stopping_ || queued_ < options_.queue; });
    if (stopping_) return;
    ++queued_;
  }
  service_.Work([this, fn = std::move(fn)](std::stop_token) {
    fn();
    {
      std::lock_guard lock(mu_);
      --queued_;
    }
    room_.notify_one();
  });
}

void Service::Tick() {
  tick_.Arm(options_.tick, [this] { Tick(); });
  {
    std::lock_guard lock(mu_);
    if (std::exchange(tick_pending_, true)) return;
  }
  Post(
      [this] {
        {
          std::lock_guard lock(mu_);
          tick_pending_ = false;
        }
        if (!apps_.empty() || !windows_.empty()) Refresh();
      },
      false);
}

void Service::Received(const std::shared_ptr<Client>& client, uint8_t kind, std::span<const uint8_t> payload,
                       bool may_act) {
  Post([this, client, kind, may_act, bytes = base::Bytes(payload.begin(), payload.end())] {
    Handle(client, kind, bytes, may_act);
  },
       true);
}

void Service::Gone(const Client* client) {
  Post(
      [this, client] {
        apps_.erase(client);
        windows_.erase(client);
      },
      true);
}

void Service::Sync() {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Post(
      [&] {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
      },
      true);
  std::unique_lock lock(m);
  cv.wait(lock, [&] {
    if (done) return true;
    std::lock_guard l(mu_);
    return stopping_;
  });
}

// The shell's change signal refreshes whether or not the ticker would.
void Service::Changes() {
  auto& changes = shell_->Changes();
  while (changes.Pop(service_.context())) {
    {
      std::lock_guard lock(mu_);
      if (refresh_pending_) continue;
      refresh_pending_ = true;
    }
    Post(
        [this] {
          {
            std::lock_guard lock(mu_);
            refresh_pending_ = false;
          }
          Refresh();
        },
        true);
  }
}

void Service::Refresh() {
  if (!apps_.empty()) {
    std::vector<Subscription*> subs;
    for (auto& [_, s] : apps_) subs.push_back(&s);
    RefreshApps(subs);
  }
  if (!windows_.empty()) WindowList();
}

std::vector<RunningApp> Service::TakeRunning() {
  auto running = shell_->Running();
  std::vector<RunningApp> apps;
  if (!running) {
    base::Logf("apps: %v", running.error());
  } else {
    apps = std::move(*running);
  }
  std::stable_sort(apps.begin(), apps.end(), [](const RunningApp& a, const RunningApp& b) {
    if (a.active != b.active) return a.active;
    return a.time > b.time;
  });
  for (const auto& a : apps) {
    paths_[a.id] = a.path;
    names_[a.id] = a.name;
    listed_.insert(a.id);
    if (!a.path.empty()) listed_.insert(a.path);
  }
  return apps;
}

void Service::RefreshApps(const std::vector<Subscription*>& subs) {
  const auto apps = TakeRunning();
  base::Json list = base::Json::array();
  std::vector<std::string> keys;
  for (const auto& a : apps) {
    std::string key = IconKey(a.id, a.path);
    base::Json o = base::Json::object();
    o["active"] = a.active;
    o["bundleId"] = a.id;
    o["hidden"] = a.hidden;
    o["iconKey"] = key;
    o["name"] = a.name;
    o["pid"] = a.pid;
    list.push_back(std::move(o));
    if (!key.empty()) keys.push_back(std::move(key));
  }
  base::Json front = base::Json::object();
  front["bundleId"] = "";
  front["name"] = "";
  front["pid"] = 0;
  front["windows"] = base::Json::array();
  for (const auto& a : apps) {
    if (!a.active) continue;
    const Result r = shell_->AppAction("windows", a.id, 0, "");
    front = base::Json::object();
    front["bundleId"] = a.id;
    front["name"] = a.name;
    front["pid"] = a.pid;
    front["windows"] = WindowsJson(r.windows);
  }
  const std::string running = Encode(list), front_bytes = Encode(front);
  for (Subscription* s : subs) {
    if (s->running != running) {
      s->running = running;
      (void)s->client->SendApps(protocol::kRunningApps, base::AsBytes(running));
    }
    std::vector<std::string> lacking;
    for (const auto& k : keys) {
      if (s->have.count(k) == 0) lacking.push_back(k);
    }
    if (!lacking.empty()) DeliverIcons(s->client, lacking, &s->have);
    if (s->front != front_bytes) {
      s->front = front_bytes;
      (void)s->client->SendApps(protocol::kFrontWindows, base::AsBytes(front_bytes));
    }
  }
}

void Service::DeliverIcons(const std::shared_ptr<Client>& client, const std::vector<std::string>& keys,
                           std::set<std::string>* have) {
  std::vector<std::string> ids, paths, wanted;
  for (const auto& key : keys) {
    if (icons_.count(key) != 0 || std::find(wanted.begin(), wanted.end(), key) != wanted.end()) continue;
    const size_t at = key.rfind('@');
    const std::string id = at == std::string::npos ? std::string() : key.substr(0, at);
    const auto path = paths_.find(id);
    if (!id.empty() && path != paths_.end() && IconKey(id, path->second) == key && shell_->IconSource()) {
      ids.push_back(id);
      paths.push_back(path->second);
      wanted.push_back(key);
    } else {
      icons_[key] = std::nullopt;
    }
  }
  if (icons_.size() > kMaxCachedIcons) icons_.clear();
  if (!wanted.empty()) {
    auto pictures = shell_->IconPNGs(ids, paths);
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (i < pictures.size() && !pictures[i].empty()) {
        icons_[wanted[i]] = std::move(pictures[i]);
      } else {
        icons_[wanted[i]] = std::nullopt;
      }
    }
  }
  for (const auto& key : keys) {
    const auto it = icons_.find(key);
    if (it == icons_.end() || !it->second) continue;
    base::Bytes rec;
    const size_t n = std::min<size_t>(key.size(), 0xFFFF);
    rec.push_back(uint8_t(n >> 8));
    rec.push_back(uint8_t(n));
    rec.insert(rec.end(), key.begin(), key.begin() + n);
    rec.insert(rec.end(), it->second->begin(), it->second->end());
    (void)client->SendApps(protocol::kIcon, rec);
    if (have) have->insert(key);
  }
}

void Service::SendInstalled(const std::shared_ptr<Client>& client) {
  if (!installed_at_ || base::Clock::now() - *installed_at_ > options_.installed_reuse) {
    auto installed = shell_->Installed();
    if (!installed) {
      base::Logf("apps: %v", installed.error());
      return;
    }
    std::vector<std::pair<std::string, base::Json>> rows;
    for (const auto& a : *installed) {
      paths_[a.id] = a.path;
      names_[a.id] = a.name;
      listed_.insert(a.id);
      if (!a.path.empty()) listed_.insert(a.path);
      base::Json o = base::Json::object();
      o["bundleId"] = a.id;
      o["iconKey"] = IconKey(a.id, a.path);
      o["name"] = a.name;
      o["path"] = a.path;
      rows.emplace_back(base::ToLower(a.name), std::move(o));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    base::Json list = base::Json::array();
    for (auto& [_, o] : rows) list.push_back(std::move(o));
    installed_ = Encode(list);
    installed_at_ = base::Clock::now();
  }
  (void)client->SendApps(protocol::kInstalledApps, base::AsBytes(installed_));
}

bool Service::Listed(const std::string& id) {
  if (listed_.count(id) != 0) return true;
  (void)TakeRunning();
  if (listed_.count(id) != 0) return true;
  if (auto installed = shell_->Installed()) {
    for (const auto& a : *installed) {
      paths_[a.id] = a.path;
      names_[a.id] = a.name;
      listed_.insert(a.id);
      if (!a.path.empty()) listed_.insert(a.path);
    }
  }
  if (listed_.count(id) != 0) return true;
  if (auto windows = shell_->ListWindows()) {
    for (const auto& w : windows->windows) {
      if (!w.exe.empty()) listed_.insert(w.exe);
    }
  }
  return listed_.count(id) != 0;
}

void Service::AppRequest(const std::shared_ptr<Client>& client, const std::string& op, const base::Bytes& payload,
                         bool may_act) {
  const base::Json req = Parsed(payload);
  std::string id = base::MemberText(req, "bundleId");
  const std::string path = base::MemberText(req, "path");
  if (const int64_t pid = base::MemberInt(req, "pid", 0, kShellWhole); id.empty() && pid != 0) {
    for (const auto& a : TakeRunning()) {
      if (a.Owns(pid)) id = a.id;
    }
  }
  if (id.empty() && EndsWith(path, ".desktop")) id = LastElement(path);
  if (id.empty() && shell_->IconSource()) id = path;
  Result r;
  // Only what the computer itself lists may be acted on; a network share is
  // never touched, not even to see whether it exists.
  if (!may_act) {
    r.message = "Only the phone that controls the computer can do that.";
  } else if (!shell_->Available()) {
    r.message = kNotAnswering;  // not "isn't listed": nothing could be listed
  } else if (IsUncPath(id)) {
    r.message = "Apps on network shares can't be opened from the phone.";
  } else if (!id.empty() && !Listed(id)) {
    r.message = "That app isn't listed on this computer.";
  } else {
    r = shell_->AppAction(op, id, base::MemberInt(req, "n", 0, kShellWhole), base::MemberText(req, "title"));
  }
  std::string name = r.name;
  if (name.empty()) {
    if (const auto it = names_.find(id); it != names_.end()) name = it->second;
  }
  if (name.empty()) name = EndsWith(id, ".desktop") ? id.substr(0, id.size() - 8) : id;
  base::Json o = base::Json::object();
  o["logged"] = false;
  if (!r.ok) o["message"] = r.message;
  o["name"] = name;
  o["ok"] = r.ok;
  o["op"] = op;
  if (!r.ok) base::Logf("apps: %s %s: %s", op, Shown(id), Shown(r.message));
  (void)client->SendApps(protocol::kActionResult, base::AsBytes(Encode(o)));
}

void Service::WindowList() {
  auto ws = shell_->ListWindows();
  if (!ws) {
    base::Logf("apps: windows: %v", ws.error());
    return;
  }
  (void)TakeRunning();
  for (const auto& w : ws->windows) {
    if (!w.exe.empty()) listed_.insert(w.exe);
  }
  base::Json spaces = base::Json::array();
  for (int64_t i = 0; i < ws->spaces; ++i) {
    base::Json s = base::Json::object();
    s["current"] = i == ws->active_space;
    s["full"] = false;
    s["id"] = i + 1;
    s["n"] = i + 1;
    spaces.push_back(std::move(s));
  }
  base::Json displays = base::Json::array();
  const size_t count = ws->monitors.size();
  for (size_t m = 1; m <= count; ++m) {
    const Monitor& mon = ws->monitors[m - 1];
    base::Json d = base::Json::object();
    d["h"] = mon.h;
    d["id"] = m;
    d["main"] = mon.primary;
    d["name"] = count == 1 ? std::string("Screen") : base::Sprintf("Screen %d", m);
    d["spaces"] = mon.primary && ws->spaces > 0 ? spaces : base::Json::array();
    d["w"] = mon.w;
    displays.push_back(std::move(d));
  }
  base::Json windows = base::Json::array();
  for (const auto& w : ws->windows) {
    const auto path = paths_.find(w.app);
    base::Json o = base::Json::object();
    o["app"] = w.app_name;
    o["bundleId"] = w.app;
    o["display"] = w.monitor >= 0 && size_t(w.monitor) < count ? w.monitor + 1 : 0;
    o["focused"] = w.focused;
    o["h"] = w.h;
    o["hidden"] = false;
    o["iconKey"] = path == paths_.end() ? std::string() : IconKey(w.app, path->second);
    o["id"] = w.id;
    o["minimized"] = w.minimized;
    o["onScreen"] = !w.minimized && (w.space == -1 || w.space == ws->active_space);
    o["pid"] = w.pid;
    o["space"] = w.space + 1;
    o["title"] = w.title;
    o["w"] = w.w;
    o["x"] = w.x;
    o["y"] = w.y;
    windows.push_back(std::move(o));
  }
  base::Json all = base::Json::object();
  all["displays"] = std::move(displays);
  all["windows"] = std::move(windows);
  const std::string bytes = Encode(all);
  for (auto& [_, watch] : windows_) {
    if (watch.last == bytes) continue;
    watch.last = bytes;
    (void)watch.client->SendApps(protocol::kWindowList, base::AsBytes(bytes));
  }
}

void Service::Handle(const std::shared_ptr<Client>& client, uint8_t kind, const base::Bytes& payload,
                     bool may_act) {
  switch (kind) {
    case protocol::kWatchApps: {
      Subscription s{client, {}, {}, {}};
      for (auto& k : base::MemberTexts(Parsed(payload), "have")) s.have.insert(std::move(k));
      auto& sub = apps_[client.get()] = std::move(s);
      RefreshApps({&sub});
      return;
    }
    case protocol::kStopApps:
      apps_.erase(client.get());
      return;
    case protocol::kListInstalled:
      SendInstalled(client);
      return;
    case protocol::kSendIcons: {
      auto keys = base::MemberTexts(Parsed(payload), "keys");
      if (keys.size() > kMaxIconKeys) keys.resize(kMaxIconKeys);
      DeliverIcons(client, keys, nullptr);
      return;
    }
    case protocol::kWatchWindows:
      windows_[client.get()] = WindowWatch{client, {}};
      WindowList();
      return;
    case protocol::kStopWindows:
      windows_.erase(client.get());
      return;
    case protocol::kGoToWindow:
    case protocol::kCloseWindow: {
      const std::string word = kind == protocol::kGoToWindow ? "go" : "close";
      if (!may_act) {
        base::Logf("apps: window %s: the phone does not control the computer", word);
        return;
      }
      const Result r = shell_->WindowAction(word, base::MemberCount(Parsed(payload), "id", 0, kShellWhole));
      if (!r.ok) base::Logf("apps: window %s: %s", word, Shown(r.message));
      return;
    }
    default:
      if (kind >= protocol::kActivateApp && kind <= protocol::kRaiseApp)
        AppRequest(client, ActionWord(kind), payload, may_act);
      return;  // 0x8E and anything else: nothing
  }
}

bool Service::FrontIsTerminal() {
  auto running = shell_->Running();
  if (!running) return false;
  for (const auto& a : *running) {
    if (a.active) return IsTerminal(a.id, a.name, "");
  }
  return false;
}

base::Result<std::vector<Entry>> Service::Catalog() {
  auto installed = shell_->Installed();
  if (!installed) return base::Fail(installed.error());
  std::set<std::string> running;
  if (auto r = shell_->Running()) {
    for (const auto& a : *r) running.insert(a.id);
  }
  std::vector<Entry> out;
  for (const auto& a : *installed) {
    out.push_back({a.id, a.name, running.count(a.id) != 0, shell_->IconSource() && !IconKey(a.id, a.path).empty()});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return base::ToLower(a.name) < base::ToLower(b.name); });
  return out;
}

}  // namespace quillmere::apps
