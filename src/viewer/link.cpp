/*
 * Keeps one link to a paired host going: it races the host's addresses against the relay, serves
 * the carrier that wins and dials again when that drops. The work is a cycle on the service's
 * strand, from Attempt through Raced, Serve and a ReadNext and Got for each record to End, Left
 * and AfterServed, which arms the next Attempt or calls Finish. Races and closes can block, so
 * they run as spawned tasks that post their results back. State that is also used off the strand
 * sits behind locks: wmu for the carrier and its sealing state, smu for the path and its figures,
 * done_mu for start and finish.
 */
#include "viewer/link.h"

#include <algorithm>
#include <future>

#include "core/base/bytes.h"
#include "core/base/home.h"
#include "core/base/json_members.h"
#include "core/base/log.h"
#include "core/protocol/kinds.h"
#include "net/relay/socket.h"
#include "net/web/web.h"
#include "net/wire/threaded_framer.h"
#include "viewer/link_core.h"
#include "viewer/pair.h"
#include "viewer/times.h"

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;

std::mutex nearby_mu;
// Built on first use, so it can be set while other statics are still being initialised. Callers
// hold nearby_mu.
NearbyEndpoints& NearbyLookup() {
  static NearbyEndpoints lookup;
  return lookup;
}

std::vector<std::string> ProcessNearby(const std::string& id) {
  NearbyEndpoints fn;
  {
    std::lock_guard lock(nearby_mu);
    // Copied under the lock and called outside it, so a slow lookup holds nobody up and one that
    // calls SetNearbyEndpoints does not deadlock.
    fn = NearbyLookup();
  }
  return fn ? fn(id) : std::vector<std::string>{};
}

// Reads eight bytes, so the caller checks the length first. Bytes 0 0 0 0 0 0 1 2 give 258.
uint64_t BigEndian64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// For log lines: rounds to the nearest second, so 1.6 s reads as 2 s.
std::string WholeSeconds(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

// Where an error chain says the other side of a direct path closed it.
bool OtherSideClosed(const base::Error& e) {
  for (const base::Error* x = &e; x != nullptr; x = x->cause()) {
    // Matched by text anywhere in the chain, so the wording here and where the error is made must
    // stay the same. LeftDirect depends on it to not blame the path.
    if (x->message().find("direct: the other side closed the path") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// ---- Small parts

base::Json LinkState::ToJson() const {
  // Empty texts and a false repair are left out; the phase is there in every state.
  base::Json j = base::Json::object();
  if (!message.empty()) j["message"] = message;
  if (!path.empty()) j["path"] = path;
  j["phase"] = phase;
  if (repair) j["repair"] = true;
  return j;
}

// Does not fail: a payload that is no JSON object leaves the fields at their defaults, and members
// of the wrong kind are passed over.
HostInfoFields HostInfoFields::Parse(std::span<const uint8_t> payload) {
  HostInfoFields f;
  auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return f;
  auto text = [](const base::Json& o, const char* key) { return base::MemberText(o, key); };
  f.name = text(*j, "name");
  f.host_id = text(*j, "hostId");
  f.os = text(*j, "os");
  f.desktop = text(*j, "desktop");
  f.model = text(*j, "model");
  f.version = text(*j, "version");
  if (auto it = j->find("caps"); it != j->end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_string()) f.caps.push_back(c.get<std::string>());
    }
  }
  // Without a relay object both relay fields stay unset, which ApplyHostInfo takes as no news
  // about the relay.
  if (auto it = j->find("relay"); it != j->end() && it->is_object()) {
    f.relay_url = text(*it, "url");
    f.relay_room = text(*it, "room");
  }
  return f;
}

bool HostInfoFields::Has(std::string_view cap) const {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// An empty name or model keeps what is stored, while os and desktop are overwritten even by
// nothing.
void ApplyHostInfo(const HostInfoFields& info, Host& entry) {
  if (!info.name.empty()) entry.name = info.name;
  entry.os = info.os;
  entry.desktop = info.desktop;
  if (!info.model.empty()) entry.model = info.model;
  if (info.relay_url) {
    // A URL that cleans to nothing leaves the stored relay in place.
    if (auto clean = CleanRelayURL(*info.relay_url); !clean.empty()) entry.relay_url = clean;
  }
}

// Tells a carrier that was closed in good order from one that broke; AfterServed counts just the
// first kind as a possible takeover by another device.
bool IsCleanClose(const base::Error& err) {
  // Asked first, so an error chain that holds both a timeout and a close counts as not clean.
  if (err.Is(base::ErrTimeout()) || err.Is(base::ErrDeadlineExceeded())) return false;
  if (err.Is(wire::ErrEndOfStream()) || err.Is(base::ErrClosed())) return true;
  // 1000 is the WebSocket code for a normal closure.
  if (const auto* c = err.As<web::CloseDetail>()) return c->code == 1000;
  return false;
}

PathSetting PathSettingFrom(std::string_view value) {
  if (value == "relay") return PathSetting::kRelayOnly;
  if (value == "direct") return PathSetting::kDirectOnly;
  // An empty or unknown value also lands here and allows both paths.
  return PathSetting::kBoth;
}

PathSetting PathSettingOfProcess() {
  // Read once; a change to the environment after the first call has no effect.
  static const PathSetting s = [] {
    return PathSettingFrom(base::EnvText("QUILLMERE_VIEW_PATH"));
  }();
  return s;
}

void SetNearbyEndpoints(NearbyEndpoints lookup) {
  std::lock_guard lock(nearby_mu);
  NearbyLookup() = std::move(lookup);
}

// The wait before the next attempt after n of them: none for n up to 1, then 1, 2, 4, 8 units, and
// 16 from n = 6 on, cut to backoff_most. The cap on the shift keeps a large n from overflowing.
base::Duration Backoff(int n, const LinkTimings& t) {
  if (n <= 1) return base::Duration(0);
  const base::Duration d = t.backoff_unit * (int64_t{1} << std::min(n - 2, 4));
  return std::min(d, t.backoff_most);
}

const base::Error& ErrRecordTooBig() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("a record over the protocol's 32 MiB"));
  return e;
}

const base::Error& ErrNotLinked() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("not linked"));
  return e;
}

// ---- Link

std::unique_ptr<Link> Link::New(std::string host_id, Store& store, LinkHandler& handler, LinkOptions options) {
  return std::unique_ptr<Link>(new Link(std::make_unique<LinkCore>(std::move(host_id), store, handler, std::move(options))));
}

// The id has been moved into the core by now, so it is read back from there. This needs in_ to be
// declared before host_id_.
Link::Link(std::unique_ptr<LinkCore> core) : in_(std::move(core)), host_id_(in_->host_id) {}
Link::~Link() { in_->Stop(false); }
void Link::Start() { in_->Start(); }
void Link::Stop(bool polite) { in_->Stop(polite); }
base::Status Link::Send(uint8_t kind, std::span<const uint8_t> payload) { return in_->Send(kind, payload); }
Link::Counts Link::Readout() { return in_->Readout(); }
bool Link::OnP2P() { return in_->OnP2P(); }

// ---- LinkCore

LinkCore::LinkCore(std::string id, Store& s, LinkHandler& handler, LinkOptions options)
    : host_id(std::move(id)),
      store(s),
      h(handler),
      o(std::move(options)),
      path_setting(o.path ? *o.path : PathSettingOfProcess()),
      relays(o.relays ? o.relays : relayaddr::Builtin()),
      nearby(o.nearby ? o.nearby : NearbyEndpoints(ProcessNearby)),
      open_direct(o.open_direct ? *o.open_direct : RealOpenDirect()) {}

LinkCore::~LinkCore() {
  Stop(false);
  // The race's own tasks can outlive the link's last call, so they are waited for before the
  // service stops.
  tasks.Wait();
  service.Stop();
}

// Microseconds since the core's own start mark. Ping stamps and the watch's start use this one
// scale, so they can be compared.
uint64_t LinkCore::Micros() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - clock).count());
}

void LinkCore::Start() {
  {
    std::lock_guard lock(done_mu);
    // A second Start does nothing. The flag shares done_mu with Stop, which would otherwise wait
    // for a link that was not started.
    if (started) return;
    started = true;
  }
  service.Post([this] {
    Report({std::string(kConnecting), "", "", false});
    Attempt();
  });
}

void LinkCore::Stop(bool polite) {
  // Cancelled before anything else, so whatever ends from here on leads to Finish and not to
  // another attempt.
  ctx.Cancel();
  if (polite) {
    // Shared with the write's callback, since that may still come after the wait below has run
    // out.
    auto sent = std::make_shared<std::promise<bool>>();
    auto result = sent->get_future();
    // A refused Queue has not called the callback, so the promise is set here. It is set once on
    // either route; a second set_value would throw.
    if (!Queue(protocol::kStopPicture, {}, [sent](const base::Status& st) { sent->set_value(bool(st)); })) {
      sent->set_value(false);
    }
    // Waits for the goodbye to be written, for a limited time. The pause after it uses the
    // background context because ctx is already cancelled and would cut it short.
    if (result.wait_for(o.timings.goodbye) == std::future_status::ready && result.get()) {
      (void)base::Context::Background().SleepFor(o.timings.after_goodbye);
    }
  }
  CloseLink();
  // A wait for the next attempt, or a carrier whose close did not reach its
  // read, ends here.
  service.Post([this] { Wake(); });
  // An owner that stops the link from one of its calls cannot wait for the
  // strand it is on; the link ends as soon as the call returns.
  if (service.OnStrand()) return;
  std::unique_lock lock(done_mu);
  done_cv.wait(lock, [this] { return !started || done; });
}

base::Status LinkCore::Send(uint8_t kind, std::span<const uint8_t> payload) { return Queue(kind, payload, nullptr); }

base::Status LinkCore::Queue(uint8_t kind, std::span<const uint8_t> payload, wire::Async::WriteDone done) {
  // Checked ahead of the lock and ahead of the link, so an oversized payload gets this error even
  // while not linked.
  if (payload.size() + wire::kRecordOverhead > static_cast<size_t>(wire::kDefaultMaxFrame)) {
    return base::Fail(ErrRecordTooBig());
  }
  std::lock_guard lock(wmu);
  return QueueLocked(kind, payload, std::move(done));
}

base::Status LinkCore::QueueLocked(uint8_t kind, std::span<const uint8_t> payload, wire::Async::WriteDone done) {
  // Needs wmu held. The carrier and the sealing state are set together in Serve and dropped
  // together in End.
  if (!f || !tx) return base::Fail(ErrNotLinked());
  // Laid out and sealed in the buffer the carrier takes; queued under the
  // write lock, so records leave in the order they were sealed.
  base::Bytes record;
  // Room for the kind byte, the payload and the tag, so that sealing in place needs no second
  // buffer.
  record.reserve(1 + payload.size() + wire::kTagSize);
  record.push_back(kind);
  record.insert(record.end(), payload.begin(), payload.end());
  record.resize(record.size() + wire::kTagSize);
  tx->SealInPlace(record);
  // A write the host does not take within the carrier's limit ends the
  // carrier, and the link links again.
  if (!done) done = [](const base::Status&) {};
  if (auto* io = f->AsAsync()) {
    io->WriteFrameAsync(std::move(record), std::move(done));
  } else {
    // Here the write and its callback both finish before this returns, with wmu still held.
    done(f->WriteFrame(record));  // a carrier that only blocks, as a test's may be
  }
  // Means handed to the carrier, not delivered; how the write went is told to done alone.
  return base::Ok();
}

Link::Counts LinkCore::Readout() {
  Link::Counts c;
  // Taken and zeroed in one step, so the count covers the time since the last call. Two readers
  // would split it between them.
  c.bytes = rx_bytes.exchange(0);
  std::lock_guard lock(smu);
  c.path = path;
  c.rtt_ms = rtt_ms;
  return c;
}

bool LinkCore::OnP2P() {
  std::lock_guard lock(smu);
  return path == kPathP2P;
}

void LinkCore::CloseLink() {
  std::shared_ptr<wire::Framer> c;
  {
    std::lock_guard lock(smu);
    // Closed through a copy after smu is released, since a close may take time and the strand
    // needs smu meanwhile.
    c = live;
  }
  if (c) (void)c->Close();
}

void LinkCore::Moved(const std::string& p) {
  {
    std::lock_guard lock(smu);
    path = p;
  }
  Report({std::string(kOnline), "", p, false});
  h.LinkMoved(p);
}

std::optional<base::Duration> LinkCore::RelayRTT() {
  std::vector<base::Duration> copy;
  {
    std::lock_guard lock(smu);
    copy.assign(relay_rtts.begin(), relay_rtts.end());
  }
  // Fewer than three samples say too little, so there is no answer yet.
  if (copy.size() < 3) return std::nullopt;
  return Median(std::move(copy));
}

// The order is by promise: the address that worked last, those found nearby, then the stored ones.
// An address from two sources keeps its first place, and relay-only gives an empty list.
std::vector<std::string> LinkCore::Candidates(const Host& entry) {
  std::vector<std::string> out;
  if (path_setting == PathSetting::kRelayOnly) return out;
  auto add = [&](const std::string& a) {
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  add(entry.last_address);
  for (const auto& e : nearby(entry.id)) add(e);
  for (const auto& a : entry.addresses) add(JoinAddress(a, entry.port));
  return out;
}

// Returns a maker of handshakes and not a single one, since a race may shake hands on several
// paths and each needs a fresh hello. Null when the stored key is not 32 bytes or the id not 16,
// as after a damaged entry. The captures are copies, so the entry may go.
std::function<base::Result<ClientHandshake>()> LinkCore::HandshakeFor(const Host& entry) {
  auto key = base::HexDecode(entry.key);
  auto id = base::HexDecode(entry.id);
  if (!key || key->size() != 32 || !id || id->size() != 16) return nullptr;
  wire::DeviceId expect{};
  std::copy(id->begin(), id->end(), expect.begin());
  const wire::DeviceId device = store.DeviceID();
  return [key = *key, device, expect] { return ClientHandshake::Known(key, device, expect); };
}

// One served carrier, as the strand keeps it.
struct LinkCore::Carried {
  // Holds the receiving keys; the sending side lives in the core as tx, because Send can come from
  // other threads.
  Carried(std::shared_ptr<wire::Framer> carrier, const wire::Keys& keys, std::shared_ptr<DirectLink> direct,
          bool p2p, base::Context c)
      : f(std::move(carrier)), rx(keys.s2c), dl(std::move(direct)), relay_p2p(p2p), child(std::move(c)) {}

  const std::shared_ptr<wire::Framer> f;
  wire::Record rx;
  const std::shared_ptr<DirectLink> dl;
  const bool relay_p2p;
  // Cancelled by End, which stops the upgrade and a running probe without touching the link's own
  // context.
  const base::Context child;
  const base::Clock::time_point began = base::Clock::now();
  bool upgrade_started = false;

  // The silence watch: when the host was last heard, and the bytes counted then.
  base::Clock::time_point heard = began;
  uint64_t count = 0;
  // The count when the pending read began, so a long frame still coming in
  // is not taken for silence.
  uint64_t read_seen = 0;
  // Silence is ended with the same error as an orderly close, so this flag is what keeps it out of
  // the short-link rule.
  bool silent = false;

  // How it ended.
  bool ended = false;
  // Filled in once by End and read by Left and AfterServed.
  base::Clock::time_point ended_at{};
  std::optional<base::Error> err;
  std::string goodbye;
};

void LinkCore::Attempt() {
  if (ctx.Done()) return Finish();
  // Read anew for each attempt, so a host that was forgotten or got a new address while the link
  // waited is noticed.
  auto entry = store.Host(host_id);
  auto handshake = entry ? HandshakeFor(*entry) : nullptr;
  if (!handshake) {
    Report({std::string(kFailed), "This computer was forgotten. Pair it again.", "", true});
    return Finish();
  }
  const LinkTimings& t = o.timings;
  RaceOptions ro;
  ro.direct = Candidates(*entry);
  if (path_setting != PathSetting::kDirectOnly) ro.relay = entry->relay_url;
  ro.relay_delay = t.relay_delay;
  ro.timeout = t.race_timeout;
  // With commit the race sends the client's finished frame on the winner, so the host takes the
  // link; a probe leaves that out.
  ro.commit = true;
  ro.handshake = handshake;
  ro.handshake_limit = t.handshake;
  ro.tcp_dial = t.tcp_dial;
  ro.relays = relays;
  ro.web = o.web;
  // Counted before the outcome is known: the first failure sees 1 and retries at once, the second
  // sees 2 and waits one unit.
  ++attempts;
  // The race dials and shakes hands on tasks of its own; this one only waits
  // for its outcome, and lives as long as the race.
  service.Spawn([this, ro, name = entry->name](std::stop_token) {
    auto won = Race(ctx, ro, tasks);
    service.Post([this, name, won = std::move(won)]() mutable { Raced(name, std::move(won)); });
  });
}

void LinkCore::Raced(const std::string& name, base::Result<Won> won) {
  if (ctx.Done()) {
    // Stop came while the race was on, so a carrier it won has no use and is closed.
    if (won) (void)won->f->Close();
    return Finish();
  }
  if (won) return Serve(std::move(*won));
  const base::Error& err = won.error();
  base::Logf("viewer: link to %s failed: %v", name, err);
  const auto* refused = err.As<RefusedError>();
  // Trying again cannot help between versions that don't fit, so this ends at once and does not
  // ask for a new pairing.
  if (refused && refused->status == wire::kRefusedVersion) {
    Report({std::string(kFailed), err.message(), "", false});
    return Finish();
  }
  if ((refused && refused->status == wire::kRefusedUnknownDevice) || err.As<BadProofError>()) {
    // The first two such answers are retried and the third asks to pair again. Other failures in
    // between do not clear the count; a served carrier does.
    if (++refusals >= 3) {
      Report({std::string(kFailed), Friendly(err), "", true});
      return Finish();
    }
  }
  Report({std::string(was_up || attempts > 1 ? kRelinking : kConnecting), Friendly(err), "", false});
  relink_timer.Arm(Backoff(attempts, o.timings), [this] { Attempt(); });
}

// After a carrier: the host's goodbye, the short-link rule, then the next attempt.
void LinkCore::AfterServed(const Carried& c) {
  const LinkTimings& t = o.timings;
  // Looked at before the cancelled context, so the host's reason is reported even when Stop was
  // called as well.
  if (!c.goodbye.empty()) {
    Report({std::string(kEnded), c.goodbye, "", false});
    return Finish();
  }
  if (ctx.Done()) return Finish();
  bool host_takes_over;
  {
    std::lock_guard lock(smu);
    host_takes_over = takeover;
  }
  const base::Duration lifetime = c.ended_at - c.began;
  const bool clean = !c.silent && (!c.err || IsCleanClose(*c.err));
  // A host that takes the link over for another device closes ours soon and in good order. Three
  // such carriers within short_window end the link, since two viewers would otherwise go on
  // pushing each other out. A host that announced "takeover" is exempt.
  if (lifetime < t.short_link && clean && !host_takes_over) {
    const auto now = base::Clock::now();
    while (!shorts.empty() && now - shorts.front() > t.short_window) shorts.pop_front();
    shorts.push_back(now);
    if (shorts.size() >= 3) {
      Report({std::string(kEnded), "In use from another device", "", false});
      return Finish();
    }
  }
  Report({std::string(kRelinking), "Reconnecting…", "", false});
  // After a long link the retry is immediate and the count starts over. A shorter one keeps its
  // count, so a carrier that comes and goes is dialled at growing intervals.
  const base::Duration wait = lifetime > t.long_link ? base::Duration(0) : Backoff(attempts, t);
  if (lifetime > t.long_link) attempts = 0;
  // A served carrier has passed the proof, so earlier refusals no longer count.
  refusals = 0;
  was_up = true;
  relink_timer.Arm(wait, [this] { Attempt(); });
}

// Acts on a Stop. While a race is on neither branch applies: the cancelled context ends it, and
// Raced then finishes.
void LinkCore::Wake() {
  if (!ctx.Done()) return;
  if (relink_timer.Armed()) {
    relink_timer.Cancel();
    return Finish();
  }
  if (current && !current->ended) End(current, base::ErrClosed());
}

void LinkCore::Finish() {
  std::lock_guard lock(done_mu);
  done = true;
  // Notified with the lock held, so the waiter cannot return and start taking the core down
  // between the flag and this call.
  done_cv.notify_all();
}

void LinkCore::Serve(Won won) {
  const LinkTimings& t = o.timings;
  std::shared_ptr<wire::Framer> carrier(std::move(won.f));
  std::shared_ptr<DirectLink> dl;
  bool relay_p2p = false;
  const std::string p(won.relayed ? kPathRelay : kPathDirect);
  if (won.relayed) {
    if (won.relay) {
      relay_p2p = won.relay->P2P();
      // The wrapper lets the connection underneath be exchanged while the link goes on using one
      // framer. It is made for relayed carriers that have a relay socket; others have no
      // DirectLink and cannot move.
      auto moving = std::make_shared<wire::Moving>(carrier, base::Duration(0));
      dl = std::make_shared<DirectLink>(*this, service, moving, t.upgrade);
      carrier = moving;
    }
  }
  // Every carrier the race gives reads and writes without a task; one that
  // could only block gets its two here.
  if (!carrier->AsAsync()) carrier = std::make_shared<wire::ThreadedFramer>(carrier, service.strand());
  {
    std::lock_guard lock(wmu);
    f = carrier;
    // New sealing state for each carrier, under the same lock as the carrier, so a record is not
    // sealed with one carrier's keys and sent on another.
    tx.emplace(won.keys.c2s);
  }
  {
    std::lock_guard lock(smu);
    live = carrier;
    path = p;
    // Figures of the last carrier say nothing about this one, so they start over here.
    rtt_ms = 0;
    pongs = 0;
    relay_rtts.clear();
    takeover = false;
    after = nullptr;
    fps = std::make_shared<FrameRate>();
    direct = dl;
  }
  store.Linked(host_id, won.address, SystemNow());
  base::Logf("viewer: linked to %s via %s", host_id.substr(0, 8), won.address);
  Report({std::string(kOnline), "", p, false});
  // Told before the first read is asked for, so the handler hears of the link before it gets a
  // record from it.
  h.LinkOnline(p);

  auto c = std::make_shared<Carried>(carrier, won.keys, dl, relay_p2p, ctx.Child());
  current = c;
  // A Stop may have come before live was set, when CloseLink found nothing to close. The child of
  // a cancelled context shows it.
  if (c->child.Done()) return End(c, base::ErrClosed());
  // The handshake's bytes are the baseline; only growth from here counts as hearing the host.
  if (auto* counts = c->f->AsCountsReceived()) c->count = counts->Received();
  ping_timer.Arm(t.ping, [this, c] { Ping(c); });
  hearing_timer.Arm(t.silence_check, [this, c] { Listen(c); });
  second_timer.Arm(t.second, [this, c] { Tick(c); });
  if (won.relayed) probe_timer.Arm(t.probe_first, [this, c] { Probe(c); });
  ReadNext(c);
}

void LinkCore::ReadNext(const std::shared_ptr<Carried>& c) {
  auto* counts = c->f->AsCountsReceived();
  c->read_seen = counts ? counts->Received() : 0;
  // The handler may come on the carrier's own strand, after the link has gone:
  // it touches the link only while the service runs.
  auto got = service.life().Guard([this, c](base::Result<base::Bytes> frame) {
    service.Post([this, c, frame = std::move(frame)]() mutable { Got(c, std::move(frame)); });
  });
  c->f->AsAsync()->ReadFrameAsync(o.timings.read_silence, std::move(got));
}

void LinkCore::Got(const std::shared_ptr<Carried>& c, base::Result<base::Bytes> frame) {
  if (c->ended) return;
  if (!frame) {
    auto* counts = c->f->AsCountsReceived();
    // The read ran out of time but bytes came in since it began, so a long frame is still on its
    // way and the read is started again.
    if (counts && frame.error().Is(base::ErrTimeout()) && counts->Received() != c->read_seen) return ReadNext(c);
    return End(c, frame.error());
  }
  const size_t n = frame->size();
  auto opened = c->rx.Open(std::move(*frame));
  if (!opened) {
    base::Logf("viewer: bad record from the host: %v", opened.error());
    return End(c, opened.error());
  }
  c->heard = base::Clock::now();
  Heard();
  rx_bytes += n + 4;
  // The next read is asked for after the record is handled, so one read is pending at a time and
  // records are handled in order.
  if (Dispatch(c, opened->kind, opened->payload())) ReadNext(c);
}

// One record from the host; false when it ended the carrier.
bool LinkCore::Dispatch(const std::shared_ptr<Carried>& c, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind == protocol::kHello) {
    // HostInfo has to stay first: it stores what the host said, and a condition before it could
    // skip that. The upgrade starts once per carrier, and just over a relay that can arrange it.
    if (HostInfo(payload) && !c->upgrade_started && c->dl && c->relay_p2p && CanUpgrade()) {
      c->upgrade_started = true;
      c->dl->Run(c->child);
    }
    h.LinkRecord(kind, payload);
  } else if (kind == protocol::kVideoFrame) {
    Framed();
    h.LinkRecord(kind, payload);
  } else if (kind == protocol::kPong) {
    Pong(payload);
  } else if (kind == protocol::kStatus) {
    std::string bye;
    if (auto j = base::ParseJson(base::AsText(payload)); j && j->is_object()) {
      if (auto it = j->find("bye"); it != j->end() && it->is_string()) bye = it->get<std::string>();
    }
    // Passed on before the goodbye ends the carrier, so the handler sees the status while it is
    // still online.
    h.LinkRecord(kind, payload);
    if (!bye.empty()) {
      base::Logf("viewer: the host ended the link: %s", bye);
      End(c, std::nullopt, bye);
      return false;
    }
  } else if (kind >= protocol::kDirectOffer && kind <= protocol::kDirectGiveUp) {
    base::Status st = base::Ok();
    if (c->dl) {
      st = c->dl->Record(kind, payload);
    } else if (kind == protocol::kDirectSwitch) {
      st = base::Fail("DIRECT_SWITCH on a link that can't move");
    }
    if (!st) {
      base::Logf("viewer: %v", st.error());
      End(c, st.error());
      return false;
    }
  } else {
    h.LinkRecord(kind, payload);
  }
  // A handler that stopped the link ended the carrier under it.
  return !c->ended;
}

void LinkCore::Ping(const std::shared_ptr<Carried>& c) {
  if (c->ended) return;
  uint8_t ping[8];
  const uint64_t now = Micros();
  // The send time goes out with the high byte first, and Pong reads the first eight bytes back the
  // same way: 258 ends in 1, 2.
  for (int i = 0; i < 8; ++i) ping[i] = static_cast<uint8_t>(now >> (56 - 8 * i));
  (void)Send(protocol::kPing, ping);
  ping_timer.Arm(o.timings.ping, [this, c] { Ping(c); });
}

void LinkCore::Listen(const std::shared_ptr<Carried>& c) {
  if (c->ended) return;
  if (auto* counts = c->f->AsCountsReceived()) {
    const uint64_t now = counts->Received();
    // Bytes of an unfinished frame count as a sign of life, so a slow big frame does not end the
    // link.
    if (now != c->count) c->heard = base::Clock::now();
    c->count = now;
  }
  // Looked at once per silence_check, so silence is noticed up to that much later than the limit.
  if (base::Clock::now() - c->heard > o.timings.silence) {
    c->silent = true;
    base::Logf("viewer: the host has been silent for %s", base::FormatDuration(o.timings.silence));
    return End(c, base::ErrClosed());
  }
  hearing_timer.Arm(o.timings.silence_check, [this, c] { Listen(c); });
}

void LinkCore::Tick(const std::shared_ptr<Carried>& c) {
  if (c->ended) return;
  EverySecond();
  second_timer.Arm(o.timings.second, [this, c] { Tick(c); });
}

void LinkCore::End(const std::shared_ptr<Carried>& c, std::optional<base::Error> err, std::string goodbye) {
  // The first reason stands: later calls, such as the read that fails because of the close, change
  // nothing.
  if (c->ended) return;
  c->ended = true;
  c->ended_at = base::Clock::now();
  c->err = std::move(err);
  c->goodbye = std::move(goodbye);
  ping_timer.Cancel();
  hearing_timer.Cancel();
  second_timer.Cancel();
  probe_timer.Cancel();
  c->child.Cancel();
  {
    std::lock_guard lock(wmu);
    // From here Send returns ErrNotLinked, before the carrier is actually closed.
    f.reset();
    tx.reset();
  }
  {
    std::lock_guard lock(smu);
    live.reset();
    direct.reset();
  }
  // The upgrade's attempt and waits end here; a path call it has under way
  // was cancelled and closes its path when it returns.
  if (c->dl) c->dl->Stop();
  // Closing may wait for a direct path's tasks: off the strand. The close
  // ends the pending read too; its handler finds the carrier ended.
  service.Spawn([this, c](std::stop_token) {
    (void)c->f->Close();
    service.Post([this, c] { Left(c); });
  });
}

void LinkCore::Left(const std::shared_ptr<Carried>& c) {
  if (current == c) current.reset();
  // Counts as unplanned when neither the host said goodbye nor the owner stopped the link.
  LeftDirect(c->goodbye.empty() && !ctx.Done(), c->err);
  h.LinkOffline();
  base::Logf("viewer: link dropped after %s (%v)", WholeSeconds(c->ended_at - c->began),
             c->err ? *c->err : base::Error("<nil>"));
  // Last, as it may arm the next attempt: the handler has heard that this carrier is gone before
  // another can come online.
  AfterServed(*c);
}

bool LinkCore::HostInfo(std::span<const uint8_t> payload) {
  const HostInfoFields info = HostInfoFields::Parse(payload);
  {
    std::lock_guard lock(smu);
    takeover = info.Has("takeover");
  }
  store.Update(host_id, [&](Host& e) { ApplyHostInfo(info, e); });
  // The result says whether the host can go direct, which Dispatch uses to start the upgrade.
  return info.Has("direct");
}

void LinkCore::Pong(std::span<const uint8_t> payload) {
  const uint64_t sent = payload.size() >= 8 ? BigEndian64(payload) : 0;
  const uint64_t now = Micros();
  // A stamp later than now cannot be one of our pings, and the subtraction would wrap around.
  if (now < sent) return;
  // The floor of 0.1 ms keeps a reading from being 0, which rtt_ms uses for no reading yet.
  const double ms = std::max(0.1, static_cast<double>(now - sent) / 1000.0);
  const auto rtt = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::milli>(ms));
  std::shared_ptr<AfterMove> a;
  {
    std::lock_guard lock(smu);
    ++pongs;
    // The first pong of a carrier is left out of the relay samples, and the last five are kept.
    if (path == kPathRelay && pongs > 1) {
      relay_rtts.push_back(rtt);
      if (relay_rtts.size() > 5) relay_rtts.pop_front();
    }
    // Smoothed, with the first reading taken as it is: 100 ms followed by 50 gives 70 + 15 = 85.
    rtt_ms = rtt_ms == 0 ? ms : 0.7 * rtt_ms + 0.3 * ms;
    a = after;
  }
  // Outside the lock, because a bad verdict leads to End, which takes smu itself.
  if (a) Watched(a, a->Pong(sent, rtt));
}

void LinkCore::StartWatch(const std::shared_ptr<DirectPath>& p, const std::string& key) {
  PathMemory* memory = Memory();
  const PathStats start = p->Stats();
  std::lock_guard lock(smu);
  // The relay's figures as they stood at the move, for the direct path to be measured against.
  // With fewer than three samples the rtt is left at its default.
  RelayLook relay;
  if (relay_rtts.size() >= 3) relay.rtt = Median({relay_rtts.begin(), relay_rtts.end()});
  if (fps) relay.fps = fps->Fps();
  auto a = std::make_shared<AfterMove>();
  a->at = base::Clock::now();
  a->since = Micros();
  a->key = key;
  a->path = p;
  a->memory = memory;
  a->watch_for = o.timings.watch_for;
  a->lasted = o.timings.lasted;
  a->watch = std::make_shared<Watch>(relay, start, a->at);
  // From now on frames and seconds go to the watch and no longer to the relay's frame rate.
  after = a;
}

void LinkCore::Heard() {
  std::shared_ptr<AfterMove> a;
  {
    std::lock_guard lock(smu);
    a = after;
  }
  if (!a) return;
  if (auto w = a->Watching()) Watched(a, w->Record(base::Clock::now()));
}

void LinkCore::Framed() {
  std::shared_ptr<AfterMove> a;
  std::shared_ptr<FrameRate> rate;
  std::string p;
  {
    std::lock_guard lock(smu);
    a = after;
    rate = fps;
    p = path;
  }
  if (a) {
    if (auto w = a->Watching()) w->Frame();
  } else if (p == kPathRelay && rate) {
    rate->Frame();
  }
}

void LinkCore::EverySecond() {
  std::shared_ptr<AfterMove> a;
  std::shared_ptr<FrameRate> rate;
  {
    std::lock_guard lock(smu);
    a = after;
    rate = fps;
  }
  if (!a) {
    if (rate) rate->Second();
    return;
  }
  const auto now = base::Clock::now();
  const auto elapsed = now - a->at;
  std::shared_ptr<Watch> w;
  bool clear = false;
  {
    std::lock_guard lock(a->mu);
    // Two separate terms: after watch_for the comparison ends and the path stays, and after lasted
    // the path is reported once as having held.
    if (a->watch && elapsed >= a->watch_for) {
      a->watch.reset();
      base::Logf("viewer: direct: as good as the relay for %s: staying", base::FormatDuration(a->watch_for));
    }
    if (!a->cleared && !a->gave_up && elapsed >= a->lasted) {
      a->cleared = true;
      clear = true;
    }
    w = a->watch;
  }
  // Called with a->mu released, since Watched takes it again.
  if (w) Watched(a, w->Second(now, a->path->Stats()));
  if (clear) Lasted(a->memory, a->key);
}

void LinkCore::Watched(const std::shared_ptr<AfterMove>& a, const std::string& verdict) {
  // An empty verdict means nothing to object to.
  if (verdict.empty()) return;
  {
    std::lock_guard lock(a->mu);
    // Marks the failure as already counted, so LeftDirect does not count it again when this
    // carrier goes.
    a->gave_up = true;
    a->watch.reset();
  }
  const base::Duration block = Failed(a->memory, a->key);
  base::Logf("viewer: direct: worse than the relay (%s): back to the relay; no direct path here for %s", verdict,
             base::FormatDuration(block));
  if (current) End(current, base::ErrClosed());
}

void LinkCore::LeftDirect(bool unplanned, const std::optional<base::Error>& err) {
  std::shared_ptr<AfterMove> a;
  {
    std::lock_guard lock(smu);
    // Taken out of the core, so a move is judged once and the next carrier starts without one.
    a = std::move(after);
    after = nullptr;
  }
  if (!a || !unplanned) return;
  bool early;
  {
    std::lock_guard lock(a->mu);
    // Only a path that died before lasted, and was neither given up nor cleared, is held against
    // the network.
    early = !a->gave_up && !a->cleared && base::Clock::now() - a->at < a->lasted;
  }
  if (!early) return;
  const auto since = base::Clock::now() - a->at;
  if (err && OtherSideClosed(*err)) {
    base::Logf("viewer: direct: the computer closed the path %s after the move: nothing held against it",
               WholeSeconds(since));
    return;
  }
  const base::Duration block = Failed(a->memory, a->key);
  base::Logf("viewer: direct: the path died %s after the move; no direct path here for %s", WholeSeconds(since),
             base::FormatDuration(block));
}

// While relayed: now and then, whether a TCP address of the host answers again.
void LinkCore::Probe(const std::shared_ptr<Carried>& c) {
  // On a direct path there is nothing to look for, and the timer is not armed again for this
  // carrier.
  if (c->ended || OnP2P()) return;
  auto entry = store.Host(host_id);
  auto handshake = entry ? HandshakeFor(*entry) : nullptr;
  auto candidates = entry ? Candidates(*entry) : std::vector<std::string>{};
  if (!handshake || candidates.empty()) {
    probe_timer.Arm(o.timings.probe_every, [this, c] { Probe(c); });
    return;
  }
  RaceOptions ro;
  // The relay is left unset here, so this race has direct addresses alone to try.
  ro.direct = std::move(candidates);
  ro.relay_delay = std::chrono::hours(1);
  ro.timeout = o.timings.probe_timeout;
  ro.commit = false;
  ro.handshake = handshake;
  ro.handshake_limit = o.timings.handshake;
  ro.tcp_dial = o.timings.tcp_dial;
  service.Spawn([this, c, ro](std::stop_token) {
    // Runs under the carrier's context, so End cuts a probe short.
    auto won = Race(c->child, ro, tasks);
    service.Post([this, c, won = std::move(won)]() mutable { Probed(c, std::move(won)); });
  });
}

void LinkCore::Probed(const std::shared_ptr<Carried>& c, base::Result<Won> won) {
  // It never sent its finished frame: the host drops it.
  if (won) (void)won->f->Close();
  // The link may have ended or moved while the probe was running, so both are checked again.
  if (c->ended || OnP2P()) return;
  if (!won) {
    probe_timer.Arm(o.timings.probe_every, [this, c] { Probe(c); });
    return;
  }
  base::Logf("viewer: direct path %s answers again: leaving the relay", won->address);
  // The probe's own connection is not used: the relayed carrier ends, and the next attempt races
  // the addresses afresh.
  End(c, base::ErrClosed());
}

}  // namespace quillmere::viewer
