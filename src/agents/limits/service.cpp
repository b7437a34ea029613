/*
 * Connects the limits store, the watcher that feeds it and the asker to the clients that want to
 * see them. A change reported by the watcher reaches Changed, which sends a paced snapshot to the
 * watching clients and each new alert either to a device's live clients or to its mailbox. The
 * mutex mu_ guards the client rows, the set of posted alerts and the pacing flag; sending and
 * posting happen after it is released.
 */
#include "agents/limits/service.h"

#include <filesystem>

#include "agents/activity/lenient.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "net/mailbox/mailbox.h"
#include "net/mailbox/sender.h"

namespace quillmere::agents::limits {

namespace {
std::string Short(const std::string& device) { return device.substr(0, 8); }
}  // namespace

// Returns on and alerts. Malformed input turns both off, but a missing or null "alerts" means
// true: {"on":true} gives {true, true}. A null "on" counts as malformed.
std::pair<bool, bool> ParseWatch(std::string_view payload) {
  auto v = base::ParseJson(payload);
  if (!v || !v->is_object()) return {false, false};
  bool on = false, alerts = true;
  if (auto it = v->find("on"); it != v->end()) {
    if (!it->is_boolean()) return {false, false};
    on = it->get<bool>();
  }
  if (auto it = v->find("alerts"); it != v->end() && !it->is_null()) {
    if (!it->is_boolean()) return {false, false};
    alerts = it->get<bool>();
  }
  return {on, alerts};
}

std::vector<std::string> ParseAck(std::string_view payload) {
  auto v = base::ParseJson(payload);
  std::vector<std::string> out;
  if (!v || !v->is_object()) return out;
  auto it = v->find("ids");
  if (it == v->end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    // One entry that isn't a string voids the whole list, so ["a",1] acknowledges nothing.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string AlertJSON(const Alert& alert) { return base::WriteJson(ToJson(alert), base::kJsonSorted); }

base::Result<std::string> AlertNote(const Alert& alert) {
  base::Json note = base::Json::object();
  note["alert"] = ToJson(alert);
  note["kind"] = "agentLimitAlert";
  note["v"] = 1;
  std::string text = base::WriteJson(note, base::kJsonSorted);
  // A note too large for the mailbox is refused here as an error instead of being cut short.
  if (auto fits = mailbox::Fits(base::AsBytes(text)); !fits) return base::Fail(fits.error());
  return text;
}

Service::Service(const std::filesystem::path& dir, std::string name, const std::filesystem::path& home_folder,
                 Getenv getenv, std::function<int64_t()> clock) {
  const std::string home = base::PathText(home_folder);
  // Must come first, since the watcher and the asker both take a reference to the store.
  st = Store::Open(dir, std::move(name), clock);
  w = std::make_unique<Watcher>(*st, home, getenv);
  w->save = !dir.empty();
  // The callbacks capture this and look up w and a when they run. That lets the two call each
  // other, but the Service must stay at one address while they exist.
  w->on_change = [this](const std::vector<Alert>& alerts) { Changed(alerts); };
  a = std::make_unique<Asker>(*st, home, getenv);
  // An empty clock is not passed on, so the asker keeps its own.
  if (clock) a->clock = clock;
  a->folders = [this] { return w->Watched(); };
  a->look = [this] { w->Look(); };
  a->settle = [this] { w->Settle(false); };
  if (!dir.empty()) a->scratch_dir = dir / "limits-ask";
  w->changed = [this](const std::string& folder) { a->Changed(folder); };
}

Service::~Service() { Stop(); }

void Service::Start() {
  started_ = true;
  w->Start();
  a->Start();
}

void Service::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (!started_) return;
  started_ = false;
  // The asker goes first because its callbacks use the watcher.
  a->Stop();
  w->Stop();
  service_.Stop();
}

void Service::Watch(const std::shared_ptr<Client>& client, const std::string& device, bool on, bool alerts) {
  // Recorded before the on check, so the device's alert choice is stored even when the client
  // stops watching.
  st->Watching(device, alerts);
  {
    std::lock_guard lock(mu_);
    if (!on) {
      clients_.erase(client);
      a->Watchers(int(clients_.size()));
      return;
    }
    // The revision -1 means nothing sent yet. Watching again overwrites the row, so the client
    // gets a fresh snapshot.
    clients_[client] = Row{device, alerts, -1, {}};
    a->Watchers(int(clients_.size()));
  }
  a->Refresh();
  // Called after the block above because it takes mu_ itself. Forcing skips the pacing for the
  // other clients that are behind as well.
  SendSnapshots(true);
  if (alerts) {
    // Replays the alerts kept for the device, which may have come up while it was away.
    for (const auto& al : st->Kept(device)) (void)client->SendAgentLimitAlert(AlertJSON(al));
  }
  base::Logf("agent limits: %s… watches (alerts %t)", Short(device), alerts);
}

// When a device's last client leaves, its kept alerts go to the mailbox. With two clients of one
// device, the first to leave posts nothing.
void Service::Gone(const std::shared_ptr<Client>& client) {
  std::vector<std::pair<std::string, Alert>> post;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(client);
    if (it == clients_.end()) return;
    // Copied because the erase below destroys the row it comes from.
    const std::string device = it->second.device;
    clients_.erase(it);
    a->Watchers(int(clients_.size()));
    bool other = false;
    for (const auto& [c, row] : clients_) other = other || row.device == device;
    if (!other) {
      for (const auto& al : st->Kept(device)) {
        // The insert succeeds once per device and alert, so an alert already posted is not posted
        // again.
        if (posted_.insert(device + "|" + al.id).second) post.emplace_back(device, al);
      }
    }
  }
  for (const auto& [device, al] : post) Post(device, al);
}

void Service::Changed(const std::vector<Alert>& alerts) {
  a->Wake();
  SendSnapshots(false);
  if (alerts.empty()) return;
  std::map<std::string, std::vector<std::shared_ptr<Client>>> by_device;
  {
    std::lock_guard lock(mu_);
    for (const auto& [c, row] : clients_) {
      if (row.alerts) by_device[row.device].push_back(c);
    }
  }
  for (const auto& device : st->AlertDevices()) {
    auto it = by_device.find(device);
    // A device with a live client that wants alerts gets them directly, and the mailbox is left
    // out.
    if (it != by_device.end()) {
      for (const auto& al : alerts) {
        const std::string payload = AlertJSON(al);
        for (const auto& c : it->second) (void)c->SendAgentLimitAlert(payload);
      }
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Marked before posting so that Gone does not post the same alerts a second time.
      for (const auto& al : alerts) posted_.insert(device + "|" + al.id);
    }
    for (const auto& al : alerts) Post(device, al);
  }
}

void Service::Post(const std::string& device, const Alert& alert) {
  if (mail == nullptr) return;
  auto text = AlertNote(alert);
  if (!text) {
    base::Logf("agent limits: alert %s for %s…'s mailbox: %v", alert.id, Short(device), text.error());
    return;
  }
  mailbox::Note note;
  note.what = "agent limits: alert " + alert.id;
  note.device = device;
  note.plaintext = base::Bytes(text->begin(), text->end());
  note.maybe = alert.kind == "usage";
  mail->Leave(std::move(note));
}

void Service::SendSnapshots(bool force) {
  // Read before the snapshot is made. If the store changes in between, clients get newer data
  // under the older revision and are sent to again, so no change is missed.
  const int64_t rev = st->Rev();
  std::vector<std::shared_ptr<Client>> to;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> wait;
    for (auto& [c, row] : clients_) {
      if (row.sent_rev == rev) continue;
      // What remains of the pause between two snapshots to one client: with a pause of 5 s and the
      // last one 2 s ago, 3 s are left.
      const auto left = every - (now - row.sent_at);
      if (row.sent_rev < 0 || left <= std::chrono::steady_clock::duration::zero() || force) {
        row.sent_rev = rev;
        row.sent_at = now;
        to.push_back(c);
      } else if (!wait || left < *wait) {
        // Keeps the shortest wait, so one timer serves the client that is due first.
        wait = left;
      }
    }
    // The exchange lets through just the first caller while a timer is pending.
    if (wait && !std::exchange(pacing_, true)) {
      service_.Post([this, wait = *wait] {
        snapshots_.Arm(std::chrono::duration_cast<base::Duration>(wait), [this] {
          {
            std::lock_guard lock(mu_);
            // Cleared before the call below, which may need to arm the next timer for clients
            // still waiting.
            pacing_ = false;
          }
          SendSnapshots(false);
        });
      });
    }
  }
  if (to.empty()) return;
  const std::string snap = st->Snapshot();
  for (const auto& c : to) (void)c->SendAgentLimits(snap);
}

void Service::Resend() {
  st->Touch();
  SendSnapshots(false);
}

void Service::Edit(std::string_view payload) {
  auto e = ParseEdit(payload);
  if (!e) return;
  if (st->Take(e->op, e->account, e->at, e->id)) {
    if (e->op == "refresh") {
      a->Refresh();
    } else if (e->op == "ask") {
      // The switch must be stored before the refresh that follows it.
      st->SetAskOn(*e->on);
      a->Refresh();
    } else {
      a->Wake();
    }
  }
  // Done even when the store turns the edit down.
  st->Touch();
  w->Settle(false);
}

bool Service::Watching(const std::string& device) {
  std::lock_guard lock(mu_);
  for (const auto& [c, row] : clients_) {
    // Counts a client whether or not it wants alerts.
    if (row.device == device) return true;
  }
  return false;
}

}  // namespace quillmere::agents::limits
