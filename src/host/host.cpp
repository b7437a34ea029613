#include "host/host.h"

#include <algorithm>
#include <climits>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "core/base/log.h"
#include "core/netif/netif.h"
#include "host/input.h"

namespace quillmere::host {

Host::Host(store::Store& store, std::shared_ptr<screen::Screen> scr, Config cfg)
    : cfg_(std::move(cfg)),
      store_(store),
      scr_(std::move(scr)),
      start_(base::Clock::now()),
      loop_(base::Loop::Shared()),
      adapter_(*scr_, loop_, life_, cfg_.waits),
      picture_(adapter_, loop_, life_, cfg_, tasks_, start_),
      lock_(adapter_, loop_, life_, tasks_, cfg_.waits.lock_tick),
      stats_(picture_, adapter_, loop_, cfg_.name, cfg_.waits.stats_tick),
      upgrade_(cfg_, loop_, life_, tasks_, [this](const std::shared_ptr<Link>& link) { picture_.RaiseCeiling(link.get()); }) {
  adapter_.Join({[this] { return picture_.Watcher(); },
                 [this](const std::shared_ptr<Link>& link) { picture_.Watch(link); }});
}

namespace {

// The address without its zone, an IPv4-mapped one as IPv4.
std::optional<boost::asio::ip::address> Plain(std::string_view text) {
  std::string t(text.substr(0, text.find('%')));
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(t, ec);
  if (ec) return std::nullopt;
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    v6.scope_id(0);
    if (v6.is_v4_mapped()) return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    return boost::asio::ip::address(v6);
  }
  return addr;
}

}  // namespace

// Whether a pairing source (an address, or "relay") is this computer itself.
bool FromHere(std::string_view source) {
  const auto addr = Plain(source);
  if (!addr) return false;
  if (addr->is_loopback() || addr->is_unspecified()) return true;
  const auto interfaces = netif::SystemInterfaces();
  if (interfaces.empty()) return true;  // they could not be read: the safe answer
  for (const auto& itf : interfaces) {
    for (const auto& a : itf.addrs) {
      if (Plain(a) == addr) return true;
    }
  }
  return false;
}

std::vector<std::string> Host::Caps() const {
  // The host's own words, ranked in HELLO's list among the features' (the
  // features' words come between "displays" and "unlock").
  std::vector<Word> caps = {{"buttons", 10}, {"release", 20},  {"keyRepeat", 30},          {"takeover", 40},
                            {"fling", 50},   {"deck", 60},     {"controlWhilePaused", 70}};
  if (cfg_.direct && !cfg_.worker) caps.push_back({"direct", 80});
  if (screen::As<screen::Displays>(scr_) != nullptr) caps.push_back({"displays", 90});
  if (auto* l = screen::As<screen::Locker>(scr_); l != nullptr && l->Lockable()) caps.push_back({"unlock", 230});
  if (auto* a = screen::As<screen::Attender>(scr_); a != nullptr && a->CanAttend()) caps.push_back({"ctrlAltDel", 240});
  // A closed host's own words, in their order, for a link that is refused next.
  std::vector<std::string> words;
  for (const Word& w : caps) words.emplace_back(w.word);
  ToFeatures([&] { words = features_.Caps(caps); });
  return words;
}

std::optional<RelayInfo> Host::Relay() const { return PhoneRelay(cfg_.relay, store_.Room()); }

std::pair<double, double> Host::DisplaySize() {
  const PointerModel::Point size = adapter_.pointer().Size();
  return {size.x, size.y};
}

std::unique_ptr<Host> Host::NewOn(store::Store& store, std::shared_ptr<screen::Screen> scr, Config cfg) {
  std::unique_ptr<Host> h(new Host(store, std::move(scr), std::move(cfg)));
  // An armed setup code is for its phone only, never for this computer itself.
  if (!h->cfg_.setup_from_here) h->store_.SetFromHere(FromHere);
  h->adapter_.Attach();
  h->lock_.Start();
  return h;
}

void Host::AddFeature(std::shared_ptr<Feature> feature) {
  feature->Joined(*this);
  features_.Add(std::move(feature));
}

std::shared_ptr<screen::Session> Host::FeatureSession() {
  // A feature's own task may wait for the session's opening; the loop never does.
  return loop_.OnLoop() ? adapter_.Session() : adapter_.SessionWithin(cfg_.waits.desktop_wait);
}

base::Status Host::TapKeys(const std::vector<uint32_t>& codes) {
  auto session = FeatureSession();
  if (!session) return base::Fail("the desktop isn't answering");
  host::TapKeys(*session, codes);
  return base::Ok();
}

base::Status Host::TypeText(std::string_view text) {
  auto session = FeatureSession();
  if (!session) return base::Fail("the desktop isn't answering");
  if (!TypeInto(session.get(), text)) return base::Fail("the text isn't UTF-8");
  return base::Ok();
}

std::shared_ptr<Link> Host::NewLink(std::unique_ptr<wire::Framer> framer, const std::string& remote, bool relayed) {
  {
    std::lock_guard lock(objects_->mu);
    ++objects_->n;
  }
  Link::Env env{loop_, *this, [this](const Link& l) { return adapter_.Facts(l); }, [this](Link& l) { Ended(l); },
                [objects = objects_] {
                  std::lock_guard lock(objects->mu);
                  if (--objects->n == 0) objects->cv.notify_all();
                }};
  return std::make_shared<Link>(std::move(env), std::move(framer), remote, relayed);
}

void Host::Speed(Link& link) {
  if (link.added() == base::Clock::time_point{}) return;
  auto numbers = link.perf().Numbers(std::chrono::duration_cast<base::Duration>(base::Clock::now() - link.added()));
  if (!numbers) return;
  const Asks asks = link.Asked();
  const auto words = PerfWords({.path = static_cast<int>(link.path()),
                                .os = cfg_.Os(),
                                .peer = asks.peer,
                                .os_version = cfg_.OsVersion(),
                                .peer_version = asks.version});
  // Written as maps print in the log elsewhere: map[key:value ...], keys in order.
  auto text = [](const auto& m) {
    std::string out = "map[";
    for (const auto& [k, v] : m) out += (out.size() > 4 ? " " : "") + k + ":" + base::Sprintf("%v", v);
    return out + "]";
  };
  base::Logf("host: the link to %s as this computer saw it (host_perf): %s %s", link.Who(), text(*numbers),
             text(words));
  if (cfg_.perf) cfg_.perf(*numbers, words);
}

void Host::FollowWindow(const std::shared_ptr<Peer>& peer, int64_t x, int64_t y, int64_t w, int64_t h) {
  auto link = std::dynamic_pointer_cast<Link>(peer);
  if (!link) return;
  auto fit = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  // The worker has no screen: the per-session host shows the display.
  if (cfg_.worker) {
    FollowToHost(*link, {fit(x), fit(y), fit(w), fit(h)});
    return;
  }
  adapter_.FollowWindow(link, fit(x), fit(y), fit(w), fit(h));
}

// The worker has no picture of its own: its lent links stand as the per-session host told it.
bool Host::Controls(const Peer& peer) {
  const auto* link = dynamic_cast<const Link*>(&peer);
  if (link == nullptr) return false;
  if (!cfg_.worker) return picture_.Controls(link);
  std::lock_guard lock(work_.mu);
  return std::any_of(work_.controlling.begin(), work_.controlling.end(),
                     [link](const std::weak_ptr<Link>& c) { return c.lock().get() == link; });
}

std::shared_ptr<Peer> Host::Watcher() {
  if (!cfg_.worker) return picture_.Watcher();
  std::lock_guard lock(work_.mu);
  return work_.watcher.lock();
}

Host::PeerRole Host::RoleOf(const Peer& peer) {
  const auto* link = dynamic_cast<const Link*>(&peer);
  if (link == nullptr) return {};
  if (cfg_.worker) {
    const bool watches = Watcher().get() == link;
    return {Controls(peer) && !watches, watches, static_cast<int>(link->path())};
  }
  return {picture_.IsDeck(link), picture_.Watcher().get() == link, static_cast<int>(link->path())};
}

std::shared_ptr<Peer> Host::WatcherWithVideo() {
  std::shared_ptr<Link> w;
  if (cfg_.worker) {
    std::lock_guard lock(work_.mu);
    w = work_.watcher.lock();
  } else {
    w = picture_.Watcher();
  }
  return w && !w->video_off.load() ? w : nullptr;
}

std::vector<std::string> Host::Linked() {
  std::vector<std::string> names;
  for (const auto& l : roster_.Matching()) {
    std::string name = l->Name();
    if (name.empty()) name = l->DeviceName();
    names.push_back(name);
  }
  return names;
}

bool Host::Streaming() { return picture_.Streaming(); }
bool Host::InUse() { return picture_.InUse(); }

void Host::Unlink(std::string_view device_id_hex) {
  for (const auto& l : roster_.Matching([&](Link& l) { return l.DeviceId() == device_id_hex; })) l->Close();
}

void Host::SetPaused(bool on) {
  roster_.SetPaused(on);
  if (!on) return;
  for (const auto& l : roster_.Matching()) SayPaused(l);
}

bool Host::Paused() { return roster_.Paused(); }

void Host::Close() {
  // The worker pipe ends with the host, on either side: its serving loop returns.
  {
    std::lock_guard lock(work_.mu);
    if (work_.w) work_.w->pipe->Close();
    if (work_.pipe) work_.pipe->Close();
  }
  // From here on no link joins, so none can be missed by the list taken below.
  roster_.Closing();
  const auto links = roster_.Matching();
  const base::Duration wait = cfg_.waits.close_wait;
  // Those still in their handshake too: they end now rather than at the wait's end.
  for (const auto& l : roster_.All()) l->Close();
  // A link has closed once the host has finished with its end. One that left
  // the roster just now may still be telling the features, so the wait is for
  // every link served, not only for those on the list.
  {
    std::unique_lock lock(serving_mu_);
    serving_cv_.wait_for(lock, wait, [&] { return serving_ == 0; });
  }
  if (!links.empty()) {
    const auto in_time = std::count_if(links.begin(), links.end(), [](const auto& l) { return l->done.IsSet(); });
    base::Logf("host: closing: ended %d link(s) on purpose, %d closed within %s", links.size(), in_time, wait);
  }
  // A link that has not ended by now ends without the features: the call
  // into them in progress is waited for, and none comes after it.
  feature_calls_.End();
  picture_.Stop();
  // The desktop's session ends with the picture, before the desktop itself is told to end.
  adapter_.CloseSession();
}

Host::~Host() {
  // Nothing may outlive the host: the screen's events stop coming here, no
  // link joins or is accepted any more, every link ends, and the tasks and
  // handlers still running are waited for.
  adapter_.Detach();
  stopping_.Cancel();
  roster_.Closing();
  {
    std::lock_guard lock(listeners_mu_);
    for (const auto& l : listeners_) (void)l->Close();
  }
  auto end_links = [this] {
    for (const auto& l : roster_.All()) l->End();
    std::unique_lock lock(serving_mu_);
    serving_cv_.wait(lock, [&] { return serving_ == 0; });
  };
  end_links();
  picture_.Stop();
  tasks_.Wait();
  end_links();  // any an accept loop started meanwhile
  life_.End();
  // What the loop still holds of the links (their carriers' last handlers,
  // cancelled timers) goes within moments; nothing of theirs may outlive the host.
  {
    std::unique_lock lock(objects_->mu);
    if (!objects_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return objects_->n == 0; })) {
      base::Logf("host: %d link(s) still held at the close", objects_->n);
    }
  }
  adapter_.CloseSession();
}

}  // namespace quillmere::host
