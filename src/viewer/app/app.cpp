#include "viewer/app/app.h"

#include <set>

#include <boost/asio/ip/host_name.hpp>

#include "core/base/files.h"
#include "core/base/json_members.h"
#include "core/base/log.h"
#include "viewer/app/deck_session.h"
#include "viewer/app/page_conn.h"
#include "viewer/app/picture_session.h"

namespace quillmere::viewer::app {
namespace {

// The page's numbers and texts: a wrong type reads as empty, a number past
// the range as its nearest end.
using base::MemberInt;
using base::MemberNumber;
using base::MemberText;

bool IsHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The page's command as one object of the known shape: every key optional,
// each of its own type; anything else is no command.
std::optional<base::Json> ReadCommand(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  static const std::set<std::string> strings = {"t", "id", "input", "code", "keyId", "how", "answer", "page", "device"};
  for (const auto& [k, v] : parsed->items()) {
    if (strings.count(k) && !v.is_string() && !v.is_null()) return std::nullopt;
    if (k == "on" && !v.is_boolean() && !v.is_null()) return std::nullopt;
    if (k == "by" && !v.is_number_integer() && !v.is_null()) return std::nullopt;
    if ((k == "viewport" || k == "perf") && !v.is_object() && !v.is_null()) return std::nullopt;
  }
  for (const char* o : {"viewport", "perf"}) {
    auto it = parsed->find(o);
    if (it == parsed->end() || !it->is_object()) continue;
    for (const auto& [k, v] : it->items())
      if (!v.is_number() && !v.is_null()) return std::nullopt;
  }
  const std::string t = MemberText(*parsed, "t");
  if (t.size() < 3 || t.size() > 12) return std::nullopt;
  return *parsed;
}

}  // namespace

Viewport ReadViewport(const base::Json& v) {
  if (!v.is_object()) return {};
  return {MemberInt(v, "w"), MemberInt(v, "h"), MemberInt(v, "dpi"), MemberNumber(v, "scale")};
}

base::Result<std::unique_ptr<App>> App::New(const base::Context& ctx, Config cfg, Backend backend,
                                            AppSettings settings) {
  auto store = OpenStore(cfg.dir);
  if (!store) return base::Fail(store.error());
  std::unique_ptr<App> app(new App(ctx, std::move(cfg), std::move(backend), std::move(settings), std::move(*store)));
  app->backend_.nearby->OnChange([a = app.get()] { a->SendComputers(); });
  app->Spawn([a = app.get()] { a->WatchNearby(); });
  return app;
}

App::App(const base::Context& ctx, Config cfg, Backend backend, AppSettings settings, std::unique_ptr<Store> store)
    : cfg_(std::move(cfg)),
      settings_(std::move(settings)),
      backend_(std::move(backend)),
      ctx_(ctx.Child()),
      store_(std::move(store)),
      book_(deckview::Book::Open(cfg_.dir)) {}

App::~App() {
  ctx_.Cancel();
  std::shared_ptr<PictureSession> sess;
  std::shared_ptr<DeckSession> deck;
  std::shared_ptr<PageConn> page;
  {
    std::lock_guard lock(mu_);
    sess = std::move(sess_);
    deck = std::move(deck_);
    page = std::move(page_);
  }
  if (sess) sess->link().Stop(true);
  if (deck) deck->Stop();
  tasks_.Wait();
  backend_.nearby->OnChange(nullptr);
}

std::shared_ptr<PictureSession> App::Current() {
  std::lock_guard lock(mu_);
  return sess_;
}
std::shared_ptr<DeckSession> App::CurrentDeck() {
  std::lock_guard lock(mu_);
  return deck_;
}
std::shared_ptr<PageConn> App::CurrentPage() {
  std::lock_guard lock(mu_);
  return page_;
}

base::Duration App::Idle() {
  std::lock_guard lock(mu_);
  if (page_ || !page_seen_) return base::Duration::zero();
  return base::Clock::now() - *page_seen_;
}

bool App::PageCame() {
  std::lock_guard lock(mu_);
  return page_ || page_seen_;
}

void App::PageJson(const base::Json& value) {
  if (auto page = CurrentPage()) page->SendJson(value);
}

bool App::PageBinary(uint8_t kind, std::string_view payload, bool droppable) {
  auto page = CurrentPage();
  if (!page) return false;
  if (droppable && page->Waiting() >= 24) return false;
  std::string m;
  m.reserve(payload.size() + 1);
  m.push_back(char(kind));
  m.append(payload);
  return page->Queue(false, std::move(m));
}

base::Json App::Identity() {
  base::Json id = {{"client", "linux"}, {"edition", "linux"}, {"name", cfg_.name},
                   {"model", cfg_.model}, {"build", cfg_.build}, {"version", cfg_.version}};
  if (auto text = base::ReadFile(cfg_.dir / "pairing.json")) {
    if (auto j = base::ParseJson(*text); j && j->is_object()) {
      const std::string host_id = MemberText(*j, "hostId");
      if (IsHex32(host_id)) id["hostId"] = host_id;
    }
  }
  return id;
}

void App::Attach(const std::shared_ptr<PageConn>& page) {
  std::shared_ptr<PageConn> previous;
  std::shared_ptr<PictureSession> sess;
  std::shared_ptr<DeckSession> deck;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(page_, page);
    page_seen_.reset();
    sess = sess_;
    deck = deck_;
  }
  if (previous) {
    previous->SendJson({{"t", "replaced"}});
    previous->CloseAfterQueued();
  }
  std::string hostname = settings_.hostname;
  if (hostname.empty()) {
    boost::system::error_code ec;
    hostname = boost::asio::ip::host_name(ec);
    if (ec) hostname.clear();
  }
  page->SendJson({{"t", "hello"}, {"name", cfg_.name}, {"version", cfg_.version}, {"hostname", hostname}});
  SendComputers();
  if (sess)
    page->SendJson({{"t", "session"}, {"session", sess->Snapshot().ToJson()}});
  else
    Spawn([this] { RefreshNearby(); });
  if (deck) Spawn([deck] { deck->Publish(); });
}

void App::Detach(const std::shared_ptr<PageConn>& page) {
  std::shared_ptr<PictureSession> sess;
  std::shared_ptr<DeckSession> deck;
  {
    std::lock_guard lock(mu_);
    if (page_ != page) return;
    page_.reset();
    page_seen_ = base::Clock::now();
    sess = std::move(sess_);
    deck = std::move(deck_);
  }
  if (sess) Spawn([sess] { sess->link().Stop(true); });
  if (deck) Spawn([deck] { deck->Stop(); });
}

void App::RefreshNearby() { backend_.nearby->Refresh(); }

void App::SendComputers() {
  const auto nearby = backend_.nearby->List();
  std::set<std::string> near_ids;
  for (const auto& n : nearby) near_ids.insert(n.id);
  std::map<std::string, bool> presence;
  {
    std::lock_guard lock(mu_);
    presence = presence_;
  }
  base::Json paired = base::Json::array();
  std::set<std::string> stored;
  for (const Host& host : store_->Hosts()) {
    base::Json h = host.ToJson();
    const std::string& id = host.id;
    stored.insert(id);
    h["key"] = "";  // the host key never reaches the page
    if (MemberText(h, "os").empty()) h["os"] = "mac";
    h["nearby"] = near_ids.count(id) > 0;
    if (auto it = presence.find(id); it != presence.end()) h["online"] = it->second;
    paired.push_back(std::move(h));
  }
  base::Json strangers = base::Json::array();
  for (const auto& n : nearby)
    if (!stored.count(n.id)) {
      strangers.push_back({{"id", n.id},
                      {"name", n.name},
                      {"os", n.os.empty() ? "mac" : n.os},
                      {"addresses", n.addresses},
                      {"port", n.port}});
    }
  PageJson({{"t", "computers"}, {"paired", paired}, {"nearby", strangers}});
}

void App::WatchNearby() {
  std::optional<base::Clock::time_point> last_presence;
  while (ctx_.SleepFor(settings_.nearby_every)) {
    if (!CurrentPage() || Current()) continue;
    RefreshNearby();
    if (!last_presence || base::Clock::now() - *last_presence > settings_.presence_every) {
      last_presence = base::Clock::now();
      CheckPresence(ctx_);
    }
  }
}

void App::CheckPresence(const base::Context& ctx) {
  if (!backend_.presence) return;
  bool changed = false;
  for (const Host& h : store_->Hosts()) {
    if (h.relay_url.empty() || ctx.Done()) continue;
    const auto online = backend_.presence(ctx, h.relay_url);
    if (!online) continue;
    std::lock_guard lock(mu_);
    auto [it, added] = presence_.try_emplace(h.id, *online);
    if (added || it->second != *online) {
      it->second = *online;
      changed = true;
    }
  }
  if (changed) SendComputers();
}

void App::Command(std::string_view text) {
  const auto c = ReadCommand(text);
  if (!c) return;
  const std::string t = MemberText(*c, "t");
  const std::string id = MemberText(*c, "id");
  auto on = [&] {
    auto it = c->find("on");
    return it != c->end() && it->is_boolean() && it->get<bool>();
  };
  if (t == "connect") return Connect(id, ReadViewport(c->value("viewport", base::Json::object())));
  if (t == "disconnect") return Disconnect();
  if (t == "video" || t == "viewport" || t == "perf") {
    auto sess = Current();
    if (!sess) return;
    if (t == "video") return sess->SetVideo(on());
    if (t == "viewport") return sess->SetViewport(ReadViewport(c->value("viewport", base::Json::object())));
    const base::Json perf = c->value("perf", base::Json::object());
    return sess->Telemetry(MemberInt(perf, "fps"), MemberInt(perf, "w"), MemberInt(perf, "h"), MemberInt(perf, "seconds"),
                           MemberNumber(perf, "decodeMs"));
  }
  if (t == "forget") {
    store_->Forget(id);
    return SendComputers();
  }
  if (t == "refresh") {
    Spawn([this] { RefreshNearby(); });
    Spawn([this] { CheckPresence(ctx_); });
    return;
  }
  if (t == "pair") {
    Spawn([this, command = *c] { Pair(command); });
    return;
  }
  if (t == "cancelPair") {
    std::lock_guard lock(mu_);
    if (pairing_) pairing_->Cancel();
    return;
  }
  if (t == "deck.open") return OpenDeck(id);
  if (t == "deck.close") return CloseDeck();
  if (t == "deck.import") {
    Spawn([this, device = MemberText(*c, "device")] { ImportDeck(device); });
    return;
  }
  if (t == "deck.reset") {
    Spawn([this] { ResetDeck(); });
    return;
  }
  if (t == "deck.pin" || t == "deck.page" || t == "deck.turn" || t == "deck.press" || t == "deck.release") {
    if (auto deck = CurrentDeck()) deck->PageCommand(*c);
  }
}

void App::FromPage(const std::shared_ptr<PageConn>& page, std::string_view message) {
  std::shared_ptr<PictureSession> sess;
  {
    std::lock_guard lock(mu_);
    if (page_ != page) return;
    sess = sess_;
  }
  if (sess) sess->FromPage(message);
}

void App::Connect(const std::string& id, const Viewport& viewport) {
  const auto host = store_->Host(id);
  if (!host) return SendComputers();
  auto fresh = std::make_shared<PictureSession>(*this, viewport, *host);
  std::shared_ptr<PictureSession> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(sess_, fresh);
  }
  if (old) old->link().Stop(true);
  fresh->Publish();
  fresh->link().Start();
}

void App::Disconnect() {
  std::shared_ptr<PictureSession> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(sess_);
  }
  if (old) old->link().Stop(true);
  PageJson({{"t", "session"}, {"session", nullptr}});
  SendComputers();
}

void App::Pair(const base::Json& command) {
  auto fail = [&](const std::string& text) { PageJson({{"t", "paired"}, {"ok", false}, {"error", text}}); };
  PairTarget target;
  const std::string id = MemberText(command, "id");
  const auto nearby = backend_.nearby->List();
  if (!id.empty()) {
    auto it = std::find_if(nearby.begin(), nearby.end(), [&](const Nearby& n) { return n.id == id; });
    if (it == nearby.end()) return fail("That computer isn't nearby any more.");
    target.id = it->id;
    target.name = it->name;
    target.addresses = it->addresses;
    target.port = it->port;
    target.os = it->os;
    target.cpace = it->cpace;
  } else {
    auto parsed = backend_.parse_pair_input(MemberText(command, "input"));
    if (!parsed) return fail(parsed.error().message());
    target = WithNearby(nearby, std::move(*parsed));
  }
  std::string code = MemberText(command, "code");
  if (code.empty()) code = target.code;
  const base::Context ctx = ctx_.WithTimeout(settings_.pair_limit);
  {
    std::lock_guard lock(mu_);
    if (pairing_) pairing_->Cancel();
    pairing_ = ctx;
  }
  const viewer::Identity identity = [this] {
    base::Json id = Identity();
    id["pairOnly"] = true;
    return id;
  };
  auto saved = backend_.pair(ctx, *store_, code, identity, target);
  ctx.Cancel();
  if (!saved) {
    base::Logf("viewer: pairing: %s", saved.error().message());
    return fail(saved.error().message());
  }
  PageJson({{"t", "paired"}, {"ok", true}, {"id", saved->id}, {"name", saved->name}});
  SendComputers();
}

PairTarget WithNearby(const std::vector<Nearby>& nearby, PairTarget target) {
  for (const auto& n : nearby) {
    bool match = false;
    if (!target.id.empty()) {
      match = n.id == target.id;
    } else if (n.port == target.port) {
      for (const auto& a : target.addresses)
        if (std::find(n.addresses.begin(), n.addresses.end(), a) != n.addresses.end()) match = true;
    }
    if (!match) continue;
    target.cpace = target.cpace || n.cpace;
    if (target.id.empty()) {
      target.id = n.id;
      target.name = n.name;
      target.os = n.os;
    }
    break;
  }
  return target;
}

void App::OpenDeck(const std::string& id) {
  const auto host = store_->Host(id);
  if (!host) return SendComputers();
  std::shared_ptr<DeckSession> current = CurrentDeck();
  if (current && current->id() == id && current->Usable()) return current->Publish();
  auto fresh = DeckSession::Make(*this, *host);
  std::shared_ptr<DeckSession> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(deck_, fresh);
  }
  if (old) Spawn([old] { old->Stop(); });
  fresh->LookForPhones();
  fresh->Publish();
  fresh->link().Start();
}

void App::CloseDeck() {
  std::shared_ptr<DeckSession> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(deck_);
  }
  PageJson({{"t", "deck"}, {"deck", nullptr}});
  if (old) Spawn([old] { old->Stop(); });
}

void App::ImportDeck(const std::string& device) {
  auto name = book_->Import(device);
  if (!name) {
    PageJson({{"t", "deckNote"}, {"text", "Couldn't import: " + name.error().message()}, {"warn", true}});
    return;
  }
  base::Logf("viewer: Control Deck: %s's layout imported", *name);
  if (auto deck = CurrentDeck()) deck->UseLayout();
  PageJson({{"t", "deckNote"}, {"text", *name + "'s Control Deck is here now"}});
}

void App::ResetDeck() {
  if (auto st = book_->Reset(); !st) {
    PageJson({{"t", "deckNote"}, {"text", st.error().message()}, {"warn", true}});
    return;
  }
  if (auto deck = CurrentDeck()) deck->UseLayout();
  PageJson({{"t", "deckNote"}, {"text", "The default keys are back"}});
}

}  // namespace quillmere::viewer::app
