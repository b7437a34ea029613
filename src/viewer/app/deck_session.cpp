/*
 * Runs one Control Deck session: records from the link change deck_, page commands press its keys,
 * and after a change Publish sends the page the whole view again. Make ties the session to its
 * link; the host's hello then decides whether the deck is usable, and only then are client info
 * and the request for the app list sent. mu_ guards the deck, the link state and the timers, and
 * is released before the page is told. Delayed work runs on the shared loop and holds the session
 * weakly, so a waiting timer doesn't keep it alive.
 */
#include "viewer/app/deck_session.h"

#include <chrono>

#include "core/base/json_members.h"
#include "core/base/log.h"
#include "core/base/loop.h"
#include "core/protocol/kinds.h"
#include "viewer/app/picture_session.h"
#include "viewer/deckview/sessions.h"

namespace quillmere::viewer::app {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A missing "caps", or one that is no array, counts as not having the capability, and entries that
// aren't strings are skipped.
bool HasCap(const base::Json& info, std::string_view cap) {
  auto it = info.find("caps");
  if (it == info.end() || !it->is_array()) return false;
  for (const auto& c : *it)
    if (c.is_string() && c.get<std::string>() == cap) return true;
  return false;
}

// Lets any valid JSON value through, null and plain numbers included, so callers check the shape
// themselves. The agentSessions case relies on null getting through.
std::optional<base::Json> ParseObjectOrArray(std::string_view payload) {
  auto parsed = base::ParseJson(payload);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

// Built in two steps because the link is given a reference to the session it reports to. The other
// methods use link_ unchecked, so sessions are made only here. The shared_ptr is needed too, as
// timers and tasks call shared_from_this.
std::shared_ptr<DeckSession> DeckSession::Make(App& app, const Host& host) {
  std::shared_ptr<DeckSession> s(new DeckSession(app, host));
  s->link_ = app.backend().make_link(s->id_, app.store(), *s);
  return s;
}

DeckSession::DeckSession(App& app, const Host& host)
    : app_(app),
      id_(host.id),
      name_(host.name),
      os_(host.os.empty() ? "mac" : host.os),
      deck_(host.name, host.os, app.book().Current().layout->pages) {
  from_ = app.book().Current().from;
}

DeckSession::~DeckSession() {
  // The link calls back into this object, so it is stopped before the members go.
  link_->Stop(false);
  CancelAll();
}

bool DeckSession::Usable() {
  std::lock_guard lock(mu_);
  // Nothing here clears problem_, so a session whose host refused the deck stays unusable even if
  // its link state looks fine.
  return state_.phase != "failed" && state_.phase != "ended" && problem_.empty();
}

base::Json DeckSession::View() {
  std::lock_guard lock(mu_);
  base::Json v = {{"id", id_}, {"name", name_}, {"os", os_}};
  if (!problem_.empty()) v["problem"] = problem_;
  if (!from_.empty()) v["from"] = from_;
  v["phones"] = base::Json::array();
  for (const auto& p : phones_) v["phones"].push_back(p.ToJson());
  v["view"] = deck_.View(NowMs());
  v["phase"] = state_.phase;
  if (!state_.message.empty()) v["message"] = state_.message;
  if (!state_.path.empty()) v["path"] = state_.path;
  if (state_.repair) v["repair"] = true;
  return v;
}

void DeckSession::Publish() {
  // A session that has been replaced stays silent, so its late records can't overwrite the new
  // deck on the page. View takes mu_, so callers must have released it.
  if (app_.CurrentDeck().get() != this) return;
  app_.PageJson({{"t", "deck"}, {"deck", View()}});
}

void DeckSession::LookForPhones() {
  auto phones = app_.book().Phones();
  std::lock_guard lock(mu_);
  phones_ = std::move(phones);
}

void DeckSession::UseLayout() {
  const auto in_use = app_.book().Current();
  {
    std::lock_guard lock(mu_);
    deck_.SetLayout(in_use.layout->pages);
    from_ = in_use.from;
  }
  LookForPhones();
  Publish();
}

void DeckSession::LinkState(const viewer::LinkState& state) {
  {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  Publish();
}

void DeckSession::LinkOnline(const std::string&) {
  std::lock_guard lock(mu_);
  // Lets the hello that follows on this connection ask for the app list again; without it a
  // reconnect would keep the old list.
  apps_asked_ = false;
}

base::Json DeckSession::ClientInfo(const base::Json& info) {
  base::Json ci = app_.Identity();
  ci["role"] = "deck";
  ci["settings"] = {{"video", false}};
  ci["agents"] = 1;
  if (HasCap(info, "agentSessions")) ci["agentSessions"] = 1;
  return ci;
}

void DeckSession::Hello(std::string_view payload) {
  auto parsed = base::ParseJson(payload);
  // A payload that doesn't parse becomes an empty object. It then has no "deck" capability and
  // ends in the problem branch like an older host.
  const base::Json info = parsed && parsed->is_object() ? *parsed : base::Json::object();
  std::string name;
  const bool takes = HasCap(info, "deck");
  {
    std::lock_guard lock(mu_);
    // An empty name keeps the stored one, while an empty os falls back to "mac".
    if (const std::string n = base::MemberText(info, "name"); !n.empty()) name_ = n;
    os_ = base::MemberText(info, "os");
    if (os_.empty()) os_ = "mac";
    deck_.SetOS(base::MemberText(info, "os"));
    name = name_;
    if (!takes)
      problem_ = name_ + " needs a newer Quillmere for Control Deck beside the picture. Update it there, then try again.";
  }
  if (!takes) {
    base::Logf("viewer: %s doesn't take decks", name);
    Publish();
    auto self = shared_from_this();
    // Hello runs inside a call from the link, so the stop is left to a task. The captured self
    // keeps the session alive until that task has run.
    app_.Spawn([self] { self->link_->Stop(false); });
    return;
  }
  (void)link_->Send(protocol::kClientInfo, base::WriteJson(ClientInfo(info), base::kJsonSorted));
  base::Logf("viewer: linked to %s as a deck", name);
  AskApps();
  Publish();
}

void DeckSession::LinkRecord(uint8_t k, std::span<const uint8_t> payload) { Record(k, base::AsText(payload)); }

void DeckSession::Record(uint8_t k, std::string_view payload) {
  const int64_t now = NowMs();
  switch (k) {
    case protocol::kHello:
      return Hello(payload);
    case protocol::kStatus: {
      auto j = ParseObjectOrArray(payload);
      if (!j) return;
      const std::string m = base::MemberText(*j, "message");
      if (!m.empty()) {
        std::lock_guard lock(mu_);
        deck_.Say(m, true, now);
      }
      return Publish();
    }
    case protocol::kInstalledApps: {
      auto j = ParseObjectOrArray(payload);
      if (!j || !j->is_array()) return;
      std::vector<deckview::AppEntry> apps;
      for (const auto& a : *j)
        apps.push_back({base::MemberText(a, "bundleId"), base::MemberText(a, "name"), base::MemberText(a, "path")});
      std::string waiting;
      {
        std::lock_guard lock(mu_);
        deck_.SetApps(std::move(apps));
        // Taking the key also clears it, so the timeout set in Press finds no match and doesn't
        // report a missing list. The held press is then replayed against the new list.
        waiting = std::exchange(wait_app_, {});
      }
      if (!waiting.empty()) return Press(waiting, "fire", "");
      return Publish();
    }
    case protocol::kActionResult: {
      auto j = ParseObjectOrArray(payload);
      if (j && j->is_object()) {
        auto ok = j->find("ok");
        const std::string m = base::MemberText(*j, "message");
        // Only an explicit false with a message is shown. A result without "ok", or a failure
        // without text, changes nothing on the deck.
        if (ok != j->end() && ok->is_boolean() && !ok->get<bool>() && !m.empty()) {
          std::lock_guard lock(mu_);
          deck_.Say(m, true, now);
        }
      }
      return Publish();
    }
    case protocol::kAgentContext: {
      auto j = ParseObjectOrArray(payload);
      if (!j || !j->is_object()) return;
      // Stays empty when the record has no app object, which clears the front app instead of
      // keeping the last one.
      std::optional<deckview::FrontApp> front;
      if (auto app = j->find("app"); app != j->end() && app->is_object())
        front = deckview::FrontApp{base::MemberText(*app, "name"), base::MemberText(*app, "bundleId"),
                                   base::MemberText(*j, "tool")};
      {
        std::lock_guard lock(mu_);
        deck_.SetFront(std::move(front));
      }
      return Publish();
    }
    case protocol::kAgentSessions: {
      auto j = ParseObjectOrArray(payload);
      if (!j) return;
      // A null record passes on as nullopt, distinct from an empty list. A record that can't be
      // parsed returns early and leaves the earlier sessions in place.
      std::optional<std::vector<deckview::Session>> list;
      if (!j->is_null()) {
        auto parsed = deckview::ParseSessions(payload);
        if (!parsed) return;
        list = std::move(*parsed);
      }
      {
        std::lock_guard lock(mu_);
        deck_.SetSessions(std::move(list));
      }
      return Publish();
    }
    case protocol::kAgentResult: {
      {
        std::lock_guard lock(mu_);
        deck_.Result(payload, now);
      }
      return Publish();
    }
    default:
      return;
  }
}

void DeckSession::AskApps() {
  {
    std::lock_guard lock(mu_);
    // Tested and set under one lock, so two callers can't both send the request.
    if (apps_asked_) return;
    apps_asked_ = true;
  }
  (void)link_->Send(protocol::kListInstalled, {});
}

void DeckSession::Later(base::Duration d, std::function<void(DeckSession&)> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(base::Loop::Shared().io(), d);
  std::weak_ptr<DeckSession> weak = shared_from_this();
  // The handler holds its own timer, since nothing else does; CancelAll therefore doesn't reach
  // these. fn runs on a loop thread without mu_, so it takes the lock itself.
  timer->async_wait([timer, weak, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      fn(*self);
      self->LetGo(std::move(self));
    }
  });
}

void DeckSession::Press(const std::string& key, const std::string& how, const std::string& answer) {
  deckview::Outcome o;
  {
    std::unique_lock lock(mu_);
    if (state_.phase != "online" || !problem_.empty()) return;
    o = deck_.Press(key, how, answer, NowMs());
    // Earlier delayed sends of this key are dropped before the new ones are added below; the other
    // way round the new ones would be cancelled too.
    if (o.stop) CancelLocked(key);
    if (o.need_apps) {
      wait_app_ = key;
      // The list may have been asked for at hello already. Clearing the flag makes the AskApps
      // call below send again.
      apps_asked_ = false;
      Later(app_.settings().apps_wait, [key](DeckSession& s) {
        {
          std::lock_guard l(s.mu_);
          // Only one key waits at a time. If A is pressed and then B, A's timeout finds B here and
          // leaves it alone.
          if (s.wait_app_ != key) return;
          s.wait_app_.clear();
          s.deck_.Say(s.name_ + " didn't list its apps", true, NowMs());
        }
        s.Publish();
      });
    }
    if (!o.ask.empty()) {
      // Nothing is sent yet. The page's reply comes back as another deck.press carrying the
      // answer.
      lock.unlock();
      app_.PageJson({{"t", "deckAsk"}, {"key", key}, {"question", o.ask}});
      return;
    }
    SendLocked(key, o.outs);
  }
  if (o.need_apps) AskApps();
  Publish();
  // The view depends on the time it is built, so it is sent once more just after the run ends: for
  // a run of 2 s, at 2150 ms.
  if (o.running > base::Duration::zero())
    Later(o.running + std::chrono::milliseconds(150), [](DeckSession& s) { s.Publish(); });
}

// The caller holds mu_, which guards timers_. Each delay counts from this call, not from the send
// before it: outs at 0, 50 and 120 ms go out at once, after 50 and after 120.
void DeckSession::SendLocked(const std::string& key, const std::vector<deckview::Out>& outs) {
  for (const auto& out : outs) {
    const std::string payload(base::AsText(out.payload));
    if (out.at <= base::Duration::zero()) {
      (void)link_->Send(out.typ, payload);
      continue;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(base::Loop::Shared().io(), out.at);
    std::weak_ptr<DeckSession> weak = shared_from_this();
    timer->async_wait([weak, typ = out.typ, payload](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        (void)self->link_->Send(typ, payload);
        self->LetGo(std::move(self));
      }
    });
    // This list is what keeps the timer alive, as its handler doesn't hold it. Filing it under the
    // key lets a later press cancel just that key's sends.
    timers_[key].push_back(std::move(timer));
  }
}

// A timer's hold on the session may be the last one; the session's end
// waits for its link, which a loop thread must not do, so it ends on a task.
void DeckSession::LetGo(std::shared_ptr<DeckSession> self) {
  if (self.use_count() > 1) return;
  // The task has nothing to do but own self; when it is destroyed, the session ends there.
  app_.Spawn([self = std::move(self)] {});
}

void DeckSession::CancelLocked(const std::string& key) {
  auto it = timers_.find(key);
  if (it == timers_.end()) return;
  // A cancelled wait ends with an error code, on which the handler returns without sending.
  for (auto& t : it->second) t->cancel();
  timers_.erase(it);
}

void DeckSession::CancelAll() {
  std::lock_guard lock(mu_);
  for (auto& [key, list] : timers_)
    for (auto& t : list) t->cancel();
  timers_.clear();
}

void DeckSession::PageCommand(const base::Json& c) {
  const std::string t = base::MemberText(c, "t");
  // Press and release are handled before the lock below because they take mu_ themselves.
  if (t == "deck.press")
    return Press(base::MemberText(c, "keyId"), base::MemberText(c, "how"), base::MemberText(c, "answer"));
  if (t == "deck.release") return Release();
  {
    std::lock_guard lock(mu_);
    if (t == "deck.pin") {
      auto on = c.find("on");
      // A missing "on", or one that is no boolean, unpins.
      deck_.Pin(on != c.end() && on->is_boolean() && on->get<bool>());
    } else if (t == "deck.page") {
      const std::string page = base::MemberText(c, "page");
      // Turns only to a page the deck has; an unknown id is ignored.
      for (const auto* p : deck_.Pages())
        if (p->id == page) deck_.Turn(page);
    } else if (t == "deck.turn") {
      auto by = c.find("by");
      // Whole numbers only: a "by" of 1.5 turns nothing.
      if (by != c.end() && by->is_number_integer()) deck_.TurnBy(by->get<int64_t>());
    }
  }
  Publish();
}

void DeckSession::Release() {
  // Delayed sends are cancelled first, so that none still waiting presses something again after
  // the release.
  CancelAll();
  (void)link_->Send(protocol::kReleaseAll, {});
}

void DeckSession::Stop() {
  // The release has to go out while the link can still carry it.
  Release();
  link_->Stop(true);
}

}  // namespace quillmere::viewer::app
