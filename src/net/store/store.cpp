#include "net/store/store.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/json_members.h"
#include "core/base/log.h"
#include "core/crypto/hash.h"
#include "core/private/private.h"
#include "core/proc/local_socket.h"
#include "core/shown/shown.h"
#include "net/store/file_system.h"

namespace quillmere::store {

namespace {

using namespace std::chrono_literals;

constexpr size_t kNameMax = 64;
// Another process holds the store's lock only while it reads and writes the
// file, a few milliseconds; waiting longer than this means it hangs.
constexpr base::Duration kLockWait = 10s;
// Readers test the running host's lock for a moment only.
constexpr base::Duration kRunningLockWait = 2s;
// The most of a call socket's answer read for a sign of life.
constexpr size_t kMaxAnswer = 64 * 1024;

base::Time SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string RandomHex(size_t n) { return base::HexEncode(base::SecureRandomBytes(n)); }

// FirstPaired lowered to t (a zero t changes nothing).
void KeepFirst(internal::PairingFile& f, base::Time t) {
  if (t == base::Time{}) return;
  if (f.first_paired == base::Time{} || f.first_paired > t) f.first_paired = t;
}

base::Time EarliestPhone(const internal::PairingFile& f) {
  base::Time earliest{};
  for (const auto& d : f.devices) {
    if (!d.kind.empty() || d.paired_at == base::Time{}) continue;
    if (earliest == base::Time{} || d.paired_at < earliest) earliest = d.paired_at;
  }
  return earliest;
}

}  // namespace

Store::Store(std::filesystem::path dir, Clock now) : dir_(std::move(dir)), now_(std::move(now)) {}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, Clock now) {
  if (base::Status s = private_::Folder(dir); !s) return base::Fail(s.error());
  if (!now) now = SystemNow;
  std::unique_ptr<Store> st(new Store(dir, std::move(now)));
  {
    std::lock_guard lock(st->mu_);
    Commit c = st->CommitLocked(nullptr, false, true);
    if (!c.saved) return base::Fail(c.saved.error());
    st->host_id_hex_ = st->f_.host_id;
    st->relay_secret_ = st->f_.relay_secret;
  }
  // Both were checked as hex when read, or made here.
  const base::Bytes id = base::HexDecode(st->host_id_hex_).value();
  std::copy(id.begin(), id.end(), st->host_id_.begin());
  const base::Bytes secret = base::HexDecode(st->relay_secret_).value();
  st->room_ = base::HexEncode(crypto::Sha256({secret}));
  return st;
}

Store::Commit Store::CommitLocked(const Change& change, bool keep, bool write_unchanged) {
  Commit c;
  auto fail = [&](base::Error e) {
    if (keep && change) {
      unsaved_.push_back(change);
      c.changed = change(f_);
      PublishLocked();
    }
    c.saved = base::Fail(std::move(e));
    return c;
  };

  auto lock = internal::FileLock::Acquire(dir_ / "pairing.lock", internal::LockKind::kExclusive, kLockWait);
  if (!lock) return fail(base::Error::Wrap("locking the pairing store", lock.error()));

  const std::filesystem::path path = Path();
  internal::PairingFile disk;
  if (auto text = base::ReadFile(path); text) {
    auto parsed = internal::ParsePairing(*text);
    if (!parsed) {
      return fail(base::Errorf("%s isn't a valid pairing store (it is left as it is): %w", path.string(),
                               parsed.error()));
    }
    disk = std::move(*parsed);
  } else if (std::error_code ec; internal::IsNotFound(text.error()) && std::filesystem::is_symlink(path, ec)) {
    // A link that leads nowhere: the store it pointed to is missing, and a new
    // identity in its place would part the host from every paired phone.
    const std::string target = std::filesystem::read_symlink(path, ec).string();
    return fail(base::Errorf("%s isn't a valid pairing store (it is left as it is): %w", path.string(),
                             base::Error::Wrap(base::Sprintf("a link to %q that leads nowhere", target),
                                               text.error())));
  } else if (internal::IsNotFound(text.error())) {
    // Written anew from what this process knows; an empty store gets a new identity.
    disk = f_;
  } else {
    return fail(base::Error::Wrap("reading the pairing store", text.error()));
  }

  // An identity on disk is never replaced.
  if (disk.host_id.empty()) disk.host_id = f_.host_id.empty() ? RandomHex(16) : f_.host_id;
  if (disk.relay_secret.empty()) disk.relay_secret = f_.relay_secret.empty() ? RandomHex(32) : f_.relay_secret;
  NormaliseLocked(disk);
  for (const Change& earlier : unsaved_) earlier(disk);
  c.changed = change ? change(disk) : false;

  if (!c.changed && !write_unchanged && unsaved_.empty()) {
    f_ = std::move(disk);
    PublishLocked();
    return c;
  }
  if (base::Status s = base::WriteFileAtomic(path, internal::PairingText(disk)); !s) {
    if (keep && change) {
      unsaved_.push_back(change);
      f_ = std::move(disk);
      PublishLocked();
    }
    c.saved = base::Fail(base::Error::Wrap("saving the pairing store", s.error()));
    return c;
  }
  f_ = std::move(disk);
  PublishLocked();
  unsaved_.clear();
  return c;
}

void Store::PublishLocked() {
  auto copy = std::make_shared<const internal::PairingFile>(f_);
  std::lock_guard lock(published_mu_);
  published_ = std::move(copy);
}

std::shared_ptr<const internal::PairingFile> Store::Published() const {
  std::lock_guard lock(published_mu_);
  return published_;
}

void Store::NormaliseLocked(internal::PairingFile& f) const {
  for (auto& d : f.devices) d.name = shown::Line(d.name, kNameMax);
  if (f.first_paired == base::Time{}) f.first_paired = EarliestPhone(f);
}

std::optional<store::Device> Store::Device(std::span<const uint8_t> id) const {
  if (id.size() != 16) return std::nullopt;
  const std::string hex = base::HexEncode(id);
  // Held for the whole loop: a save may publish a newer copy meanwhile, and
  // the loop's range alone would not keep this one alive.
  const auto published = Published();
  for (const auto& d : published->devices) {
    if (d.id == hex) return d;
  }
  return std::nullopt;
}

base::Result<store::Device> Store::AddDevice(std::span<const uint8_t> id, std::string_view name) {
  if (id.size() != 16) return base::Failf("a device id is 16 bytes, not %d", id.size());
  std::lock_guard lock(mu_);
  const base::Time now = now_();
  store::Device entry{.id = base::HexEncode(id),
                      .key = RandomHex(32),
                      .name = shown::Line(name, kNameMax),
                      .paired_at = now,
                      .last_seen = now,
                      .kind = {}};
  Change add = [entry](internal::PairingFile& f) {
    store::Device d = entry;
    std::erase_if(f.devices, [&](const store::Device& old) {
      if (old.id != d.id) return false;
      if (old.paired_at != base::Time{} && old.paired_at < d.paired_at) d.paired_at = old.paired_at;
      return true;
    });
    f.devices.push_back(std::move(d));
    f.devices_null = false;
    return true;
  };
  // A key that did not reach the disk must not be handed to the phone: the
  // pairing fails and leaves nothing behind.
  Commit c = CommitLocked(add, false, true);
  if (!c.saved) {
    base::Logf("store: pairing %s failed: %v", entry.id, c.saved.error());
    return base::Fail(c.saved.error());
  }
  for (auto it = f_.devices.rbegin(); it != f_.devices.rend(); ++it) {
    if (it->id == entry.id) return *it;
  }
  return base::Fail("the paired device went missing");  // not reached: the change appends it
}

void Store::Touch(std::string_view id, std::string_view name, std::string_view kind) {
  std::lock_guard lock(mu_);
  Change touch = [id = std::string(id), name = shown::Line(name, kNameMax), kind = std::string(kind),
                  now = now_()](internal::PairingFile& f) {
    for (auto& d : f.devices) {
      if (d.id != id) continue;
      if (!name.empty()) d.name = name;
      d.kind = kind;
      d.last_seen = now;
      if (kind.empty()) KeepFirst(f, d.paired_at);
    }
    return true;
  };
  Commit c = CommitLocked(touch, true, true);
  if (!c.saved) base::Logf("store: %v (kept in memory for the next save)", c.saved.error());
}

bool Store::Forget(std::string_view id) {
  std::lock_guard lock(mu_);
  Change forget = [id = std::string(id)](internal::PairingFile& f) {
    auto it = std::find_if(f.devices.begin(), f.devices.end(), [&](const auto& d) { return d.id == id; });
    if (it == f.devices.end()) return false;
    if (it->kind.empty()) KeepFirst(f, it->paired_at);
    f.devices.erase(it);
    return true;
  };
  Commit c = CommitLocked(forget, true, false);
  if (!c.saved) base::Logf("store: %v (kept in memory for the next save)", c.saved.error());
  return c.changed;
}

std::vector<store::Device> Store::Devices() const { return Published()->devices; }

base::Time Store::FirstPairedAt() const {
  const auto f = Published();
  const base::Time phone = EarliestPhone(*f);
  if (f->first_paired == base::Time{}) return phone;
  if (phone == base::Time{}) return f->first_paired;
  return std::min(f->first_paired, phone);
}

const base::Error& ErrHeldElsewhere() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("another Quillmere runs on this data folder"));
  return e;
}

base::Status Store::ClaimRunning() {
  std::lock_guard lock(running_mu_);
  if (running_lock_.held()) return base::Ok();
  // Held until the process ends: readers take a live lock for a live host.
  auto held = internal::FileLock::AcquireRunning(dir_, internal::LockKind::kExclusive, kRunningLockWait);
  if (held) {
    running_lock_ = std::move(*held);
    return base::Ok();
  }
  if (held.error().Is(internal::LockHeld())) return base::Fail(ErrHeldElsewhere());
  return base::Fail(base::Error::Wrap("marking the running host", held.error()));
}

base::Status Store::SetRunning(const store::Running& running) {
  // What the folder's host announced stays its own.
  if (base::Status s = ClaimRunning(); !s) return s;
  base::Json j = base::Json::object();
  j["relay"] = running.relay;
  j["port"] = running.port;
  if (running.relay_only) j["relayOnly"] = true;
  if (running.kept_code) j["keptCode"] = true;
  if (!running.name.empty()) j["name"] = running.name;
  if (!running.nearby) j["notNearby"] = true;
  if (running.mcp_port != 0) j["mcpPort"] = running.mcp_port;
  return base::WriteFileAtomic(dir_ / "running.json", base::WriteJson(j, base::kJsonStandard));
}

namespace {

// "running.json" as written, whether or not its writer still runs.
std::optional<Running> ReadRunning(const std::filesystem::path& dir) {
  auto text = base::ReadFile(dir / "running.json");
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  // A member of the wrong type (null too: the host never writes one), or a port out of range, makes the file
  // count for nothing.
  Running r;
  bool bad = false;
  auto flag = [&](std::string_view key) {
    if (!base::Member(*j, key)) return false;
    const auto v = base::FindFlag(*j, key);
    bad |= !v;
    return v.value_or(false);
  };
  r.relay = flag("relay");
  r.relay_only = flag("relayOnly");
  r.kept_code = flag("keptCode");
  r.nearby = !flag("notNearby");
  const auto port_of = [&](std::string_view key) {
    if (!base::Member(*j, key)) return 0;
    const auto port = base::FindInt(*j, key, base::kExactWhole);
    const bool in_range = port && *port >= 0 && *port <= 65535;
    bad |= !in_range;
    return in_range ? static_cast<int>(*port) : 0;
  };
  r.port = port_of("port");
  r.mcp_port = port_of("mcpPort");
  if (base::Member(*j, "name")) {
    const auto name = base::FindText(*j, "name");
    bad |= !name;
    r.name = name.value_or("");
  }
  if (bad) return std::nullopt;
  return r;
}

// Whether another process holds the running host's lock: a shared lock that
// can be had means none does.
bool HeldByAnother(const std::filesystem::path& dir) {
  auto probe = internal::FileLock::TryRunning(dir, internal::LockKind::kShared);
  return !probe && probe.error().Is(internal::LockHeld());
}

}  // namespace

std::optional<store::Running> Store::Running() const {
  auto r = ReadRunning(dir_);
  if (!r) return std::nullopt;
  {
    std::lock_guard lock(running_mu_);
    if (running_lock_.held()) return r;
  }
  if (HeldByAnother(dir_)) return r;
  return std::nullopt;
}

std::optional<store::Running> Store::RunningIn(const std::filesystem::path& dir) {
  auto r = ReadRunning(dir);
  if (!r || !HeldByAnother(dir)) return std::nullopt;
  return r;
}

bool Store::HeldIn(const std::filesystem::path& dir) { return HeldByAnother(dir); }

namespace {

// Any answer to a question that changes nothing will do; a worker without the
// remote state says so, and that is an answer too.
base::Status Answers(const std::filesystem::path& dir) {
  auto answer = proc::local::Ask((dir / "mcp.sock").string(), R"({"remote":"status"})", kMaxAnswer);
  if (!answer) return base::Fail(answer.error());
  return base::Ok();
}

}  // namespace

base::Status Store::HostServes(const std::filesystem::path& dir) {
  if (HeldByAnother(dir)) return base::Ok();
  return Answers(dir);
}

base::Status Store::HostAnswers(const std::filesystem::path& dir) {
  base::Status answers = Answers(dir);
  if (!answers && answers.error().Is(proc::local::ErrNoListener()) && HeldByAnother(dir)) return base::Ok();
  return answers;
}

void Store::StopRunning() {
  std::lock_guard lock(running_mu_);
  if (!running_lock_.held()) return;
  std::error_code ec;
  std::filesystem::remove(dir_ / "running.json", ec);
  std::filesystem::remove(CodePath(), ec);
  running_lock_.Release();
}

base::Status Store::KeepCode(std::string_view code) {
  auto plain = ReviewCode(code);
  if (!plain) return base::Failf("%q isn't a pairing code: 8 of %s (a dash optional)", code, kCodeAlphabet);
  std::lock_guard lock(mu_);
  kept_ = std::move(*plain);
  return base::Ok();
}

bool Store::Kept() const {
  std::lock_guard lock(mu_);
  return !kept_.empty();
}

}  // namespace quillmere::store
