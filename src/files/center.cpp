#include "files/center.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "crypto/random.h"
#include "files/names.h"
#include "shown/shown.h"

namespace quillmere::files {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMaxSize = 4294967296ull;  // 4 GiB
constexpr int64_t kSpareBytes = 200'000'000;
constexpr size_t kMaxClipboard = 1'000'000;

// Words of the notification.
constexpr const char* kPhotoOne = "Photo";
constexpr const char* kPhotoMany = "photos";
constexpr const char* kVideoOne = "Video";
constexpr const char* kVideoMany = "videos";
constexpr const char* kFileOne = "File";
constexpr const char* kFileMany = "files";

// A name or type from the phone as the log shows it.
std::string Shown(std::string_view text) { return shown::Line(text, 200); }

// The device id's part of a part file's name: only letters, digits, '-' and
// '_', so no id can name a path outside the folder.
std::string DeviceTag(std::string_view device) {
  std::string tag;
  for (char c : device) {
    if (tag.size() == 12) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_') tag += c;
  }
  return tag.empty() ? "phone" : tag;
}

bool IsUrlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void CloseFile(std::FILE*& f) {
  if (f != nullptr) std::fclose(f);
  f = nullptr;
}

}  // namespace

std::optional<std::string> OpenableUrl(std::string_view text) {
  while (!text.empty() && IsUrlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsUrlSpace(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > 8192) return std::nullopt;
  for (std::string_view rest = text; !rest.empty();) {
    auto [r, w] = base::DecodeRune(rest);
    if (r < 0 || r <= 0x20 || r == 0x7F) return std::nullopt;
    rest.remove_prefix(w);
  }
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(text.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty()) return std::nullopt;
  std::string_view name = host;
  if (name.front() == '[') {
    name = name.substr(0, name.find(']') + 1);
  } else if (size_t c = name.rfind(':'); c != std::string_view::npos) {
    name = name.substr(0, c);
  }
  if (name.empty() || name == "[]") return std::nullopt;
  return std::string(text);
}

Center::Center(Config cfg) : cfg_(std::move(cfg)) { tasks_.Spawn([this] { CleanStale(); }); }

Center::~Center() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    for (auto& o : outgoing_) CloseFile(o->f);
    // The disk work still queued runs to its end, so a part file holds every
    // chunk taken and resumes from it.
    for (auto& [id, in] : incoming_) {
      if (!in->gathered.empty()) Hand(in);
    }
    disk_cv_.notify_all();
    backlog_cv_.notify_all();
  }
  service_.Stop();
  tasks_.Wait();
  std::lock_guard lock(mu_);
  SessionGoes();
}

void Center::Settle() { tasks_.Wait(); }

void Center::Disk(std::function<void()> fn) {
  disk_.push_back(std::move(fn));
  if (disk_waits_) disk_cv_.notify_one();
  if (std::exchange(disk_running_, true)) return;
  tasks_.Spawn([this] { DiskWorker(); });
}

void Center::DiskWorker() {
  std::unique_lock lock(mu_);
  for (;;) {
    disk_waits_ = true;
    disk_cv_.wait(lock, [&] { return !disk_.empty() || quit_ || incoming_.empty(); });
    disk_waits_ = false;
    if (disk_.empty()) {
      disk_running_ = false;
      return;
    }
    std::function<void()> fn = std::move(disk_.front());
    disk_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // a reception's file closes with its last holder, outside the lock
    lock.lock();
  }
}

void Center::CleanStale() {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(cfg_.incoming, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e;
    auto t = it->last_write_time(e);
    if (!e && now - t > std::chrono::hours(24)) fs::remove(it->path(), e);
  }
}

void Center::Poke() {
  if (quit_ || std::exchange(pumping_, true)) return;
  service_.Work([this](std::stop_token) { RunPump(); });
}

void Center::RunPump() {
  std::unique_lock lock(mu_);
  pumping_ = false;
  if (quit_) return;
  const bool more = Pump(lock);
  service_.Post([this, again = more ? cfg_.pump_again : cfg_.pump_idle] {
    pump_.Arm(again, [this] {
      std::lock_guard lock(mu_);
      Poke();
    });
  });
}

void Center::ArmBatches() {
  batch_timer_ = true;
  service_.Post([this] {
    batches_timer_.Arm(cfg_.batch_wait, [this] { service_.Work([this](std::stop_token) { LookAtBatches(); }); });
  });
}

void Center::LookAtBatches() {
  std::lock_guard lock(mu_);
  batch_timer_ = false;
  const auto now = Clock::now();
  for (auto it = batches_.begin(); it != batches_.end();) {
    if (now - it->second.touched > cfg_.batch_idle) {
      Announce(it->second);
      it = batches_.erase(it);
    } else {
      ++it;
    }
  }
  // A batch whose other files never end would otherwise wait for a
  // reception that never comes.
  if (!batches_.empty()) ArmBatches();
}

// The session.

bool Center::InFlight() const {
  if (!incoming_.empty()) return true;
  for (const auto& o : outgoing_)
    if (o->state != 0) return true;
  return false;
}

std::string Center::PeerName() const {
  if (!session_) return "your phone";
  std::string name = session_->FilePeer().name;
  return name.empty() ? "your phone" : name;
}

void Center::Send(uint8_t n, std::span<const uint8_t> body) {
  if (session_) (void)session_->SendFiles(n, body);
}

void Center::Linked(const std::shared_ptr<Link>& link) {
  const uint8_t one = 1;
  (void)link->SendFiles(kFilesHello, {&one, 1});
  std::lock_guard lock(mu_);
  links_.push_back(link);
  if (!session_ || !InFlight()) {
    Adopt(link);
    return;
  }
  const std::string device = link->FilePeer().device;
  if (!device.empty() && device == session_->FilePeer().device) Adopt(link);
}

void Center::Unlinked(const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mu_);
  hello_.erase(link.get());
  std::erase(links_, link);
  if (session_ != link) return;
  SessionGoes();
  session_.reset();
  if (!links_.empty()) Adopt(links_.back());
}

void Center::Adopt(const std::shared_ptr<Link>& link) {
  if (session_ == link) return;
  if (session_) SessionGoes();
  session_ = link;
  Poke();
}

void Center::SessionGoes() {
  // Part files and notes stay, so the same device offering the same id
  // resumes from every chunk taken; a file closes once the writes queued for
  // it are done.
  for (auto& [id, in] : incoming_) {
    if (!in->gathered.empty()) Hand(in);
  }
  incoming_.clear();
  disk_cv_.notify_all();
  // Files on their way are offered again on the next session and resume.
  for (auto& o : outgoing_) {
    CloseFile(o->f);
    o->state = 0;
  }
}

std::pair<std::string, bool> Center::Peer() {
  std::lock_guard lock(mu_);
  return {PeerName(), session_ && hello_.count(session_.get()) > 0};
}

std::pair<std::string, bool> Center::PeerDevice() {
  std::lock_guard lock(mu_);
  if (!session_) return {"", false};
  return {session_->FilePeer().device, hello_.count(session_.get()) > 0};
}

void Center::Received(const std::shared_ptr<Link>& link, uint8_t n, std::span<const uint8_t> body) {
  std::unique_lock lock(mu_);
  if (n == kFilesHello) hello_.insert(link.get());
  if (session_ != link) {
    if (InFlight()) return;
    Adopt(link);
  }
  switch (n) {
    case kOffer:
      if (auto o = ParseOffer(body)) TakeOffer(link, *o);
      break;
    case kAccept:
      if (auto v = ReadIdOffset(body)) TakeAccept(v->id, v->value);
      break;
    case kReject:
      if (auto v = ReadIdByte(body)) TakeReject(v->id, v->value);
      break;
    case kAck:
      if (auto v = ReadIdOffset(body)) TakeAck(v->id, v->value);
      break;
    case kSaved:
      if (auto v = ReadIdByte(body)) TakeSaved(v->id, v->value, base::AsText(body.subspan(5)));
      break;
    case kChunk:
      if (auto v = ReadIdOffset(body)) TakeChunk(lock, link, v->id, v->value, body.subspan(12));
      break;
    case kDone:
      if (body.size() >= 36) TakeDone(base::GetU32(body.data()), body.subspan(4, 32));
      break;
    case kCancel:
      if (auto v = ReadIdByte(body); v && !CancelReception(v->id)) {
        if (auto o = Queued(v->id)) {
          base::Logf("files: %s cancelled %s", PeerName(), Shown(o->offer.name));
          Finish(o, "", "cancelled on " + PeerName());
        }
      }
      break;
    case kOpenUrl:
      lock.unlock();
      OpenUrl(body);
      break;
    case kSetClipboard:
      lock.unlock();
      SetClipboard(link, body);
      break;
    case kFilesHello: {
      std::string name = link->FilePeer().name;
      base::Logf("files: %s takes files", name.empty() ? "your phone" : Shown(name));
      Poke();
      break;
    }
    default:  // the sending side's answers, and numbers without a meaning
      break;
  }
}

// Open-link and clipboard requests.

void Center::OpenUrl(std::span<const uint8_t> body) {
  const uint8_t refused[2] = {kResultUrl, 1};
  auto url = OpenableUrl(base::AsText(body));
  std::shared_ptr<Link> to;
  {
    std::lock_guard lock(mu_);
    to = session_;
  }
  if (!url || !cfg_.desktop) {
    base::Log("files: refused a link that isn't http(s)");
    if (to) (void)to->SendFiles(kResult, refused);
    return;
  }
  tasks_.Spawn([this, to, u = *url] {
    base::Status st = cfg_.desktop->OpenURL(u);
    if (!st) base::Logf("files: opening a link: %v", st.error());
    const uint8_t answer[2] = {kResultUrl, uint8_t(st ? 0 : 2)};
    if (to) (void)to->SendFiles(kResult, answer);
  });
}

void Center::SetClipboard(const std::shared_ptr<Link>& link, std::span<const uint8_t> body) {
  if (body.empty() || body.size() - 1 > kMaxClipboard || !cfg_.desktop) {
    const uint8_t refused[2] = {kResultClipboard, 2};
    (void)link->SendFiles(kResult, refused);
    return;
  }
  tasks_.Spawn([this, link, paste = (body[0] & 1) != 0, text = std::string(base::AsText(body.subspan(1)))] {
    cfg_.desktop->SetClipboard(*link, text, paste, [link](uint8_t result) {
      const uint8_t answer[2] = {kResultClipboard, result};
      (void)link->SendFiles(kResult, answer);
    });
  });
}

// Receiving.

void Center::TakeOffer(const std::shared_ptr<Link>& link, const Offer& offer) {
  const std::string name = Sanitize(offer.name);
  const std::string shown_name = Shown(name);
  if (offer.size > kMaxSize) {
    base::Logf("files: refused %s: %d bytes is over the limit", shown_name, offer.size);
    Send(kReject, IdByteBody(offer.id, kTooBig));
    return;
  }
  if (auto it = incoming_.find(offer.id); it != incoming_.end()) {
    // A repeated offer learns where to go on; one still opening is answered when it opens.
    // Every chunk taken is written or the reception is cancelled, so the
    // phone goes on after the queued ones.
    if (it->second->ready) Send(kAccept, IdOffset(offer.id, it->second->queued));
    return;
  }
  if (incoming_.size() >= cfg_.max_receptions) {
    base::Logf("files: refused %s: %d files are arriving already", shown_name, incoming_.size());
    Send(kReject, IdByteBody(offer.id, kCantSave));
    return;
  }
  // The space still owed to the other receptions counts as taken.
  int64_t reserved = 0;
  for (const auto& [id, other] : incoming_) reserved += int64_t(other->offer.size - other->received);
  const int64_t free = cfg_.free_bytes ? cfg_.free_bytes(cfg_.downloads) : FreeBytes(cfg_.downloads);
  if (free >= 0 && free < int64_t(offer.size) + kSpareBytes + reserved) {
    base::Logf("files: refused %s: not enough space", shown_name);
    Send(kReject, IdByteBody(offer.id, kNoSpace));
    return;
  }
  auto in = std::make_shared<Incoming>();
  in->offer = offer;
  in->name = name;
  in->shown = shown_name;
  in->device = link->FilePeer().device;
  in->part = cfg_.incoming / base::Sprintf("%s-%x.part", DeviceTag(in->device), offer.id);
  in->started = Clock::now();
  in->link = link;
  incoming_[offer.id] = in;
  const std::string key = BatchKey(in->device, offer.batch);
  if (!batches_.count(key)) {
    Batch b;
    b.count = std::max<int>(1, offer.count);
    b.from = PeerName();
    b.touched = Clock::now();
    batches_[key] = std::move(b);
  }
  Disk([this, in] { Open(in); });
}

void Center::Open(std::shared_ptr<Incoming> in) {
  const fs::path note = fs::path(in->part).concat(".json");
  std::FILE* f = nullptr;
  uint64_t received = 0;
  // Nothing else touches the hash before the reception is ready.
  crypto::Sha256Stream& sum = in->sum;
  sum.Reset();
  base::Status opened = [&]() -> base::Status {
    std::error_code ec;
    if (!fs::exists(cfg_.incoming, ec)) {
      fs::create_directories(cfg_.incoming, ec);
      if (ec) return base::Fail(base::Error::FromSystem(ec, "making", PathText(cfg_.incoming)));
      fs::permissions(cfg_.incoming, fs::perms::owner_all, ec);
    }
    if (auto text = base::ReadFile(note)) {
      auto j = base::ParseJson(*text);
      if (j && j->is_object() && j->value("name", "") == in->name && (*j)["size"].is_number_unsigned() &&
          (*j)["size"].get<uint64_t>() == in->offer.size) {
        f = internal::OpenFile(in->part, "r+b");
        bool ok = f != nullptr;
        std::vector<uint8_t> buf(1 << 16);
        while (ok && received < in->offer.size) {
          size_t want = size_t(std::min<uint64_t>(buf.size(), in->offer.size - received));
          size_t got = std::fread(buf.data(), 1, want, f);
          sum.Update({buf.data(), got});
          received += got;
          if (got < want) {
            ok = std::ferror(f) == 0;
            break;
          }
        }
        if (ok) {
          fs::resize_file(in->part, received, ec);
          ok = !ec && std::fseek(f, 0, SEEK_END) == 0;
        }
        if (ok) return base::Ok();
        CloseFile(f);
        sum.Reset();
        received = 0;
      }
    }
    std::error_code e;
    fs::remove(in->part, e);
    fs::remove(note, e);
    f = internal::OpenFile(in->part, "w+b");
    if (f == nullptr) return base::Fail(base::Error::FromErrno(errno, "creating", PathText(in->part)));
    fs::permissions(in->part, fs::perms::owner_read | fs::perms::owner_write, e);
    base::Json j = base::Json::object();
    j["name"] = in->name;
    j["size"] = in->offer.size;
    j["mime"] = in->offer.mime;
    j["created"] = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
    if (base::Status st = base::WriteFileAtomic(note, base::WriteJson(j, base::kJsonStandard), 0600); !st) {
      CloseFile(f);
      return st;
    }
    return base::Ok();
  }();

  std::lock_guard lock(mu_);
  auto it = incoming_.find(in->offer.id);
  if (it == incoming_.end() || it->second != in) {
    CloseFile(f);
    return;
  }
  if (!opened) {
    base::Logf("files: can't receive %s: %v", in->shown, opened.error());
    incoming_.erase(it);
    Send(kReject, IdByteBody(in->offer.id, kCantSave));
    return;
  }
  in->f = f;
  in->received = in->queued = received;
  in->started_at = received;
  in->ready = true;
  if (received > 0) base::Logf("files: resuming %s at %d of %d", in->shown, received, in->offer.size);
  base::Logf("files: receiving %s (%d bytes, %s) from %s", in->shown, in->offer.size, Shown(in->offer.mime),
             PeerName());
  Send(kAccept, IdOffset(in->offer.id, received));
}

void Center::TakeChunk(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Link>& link, uint32_t id,
                       uint64_t offset, std::span<const uint8_t> data) {
  if (backlog_ >= cfg_.write_backlog) {
    ++backlog_waiters_;
    backlog_cv_.wait(lock, [&] { return quit_ || backlog_ < cfg_.write_backlog; });
    --backlog_waiters_;
  }
  if (session_ != link) return;  // the session may have moved while the disk caught up
  auto it = incoming_.find(id);
  if (it == incoming_.end() || !it->second->ready) return;
  const std::shared_ptr<Incoming> in = it->second;
  if (offset != in->queued || in->queued + data.size() > in->offer.size) return;
  // Chunks are gathered into one write, hashed with it off the link's
  // reader, and one ACK follows it: a write and an ACK per chunk cost the
  // link more than the disk does.
  in->queued += data.size();
  if (in->gathered.empty()) in->gathered.reserve(size_t(std::min<uint64_t>(cfg_.ack_bytes, in->offer.size)));
  in->gathered.insert(in->gathered.end(), data.begin(), data.end());
  if (in->gathered.size() >= cfg_.ack_bytes || in->queued == in->offer.size) return Hand(in);
  if (std::any_of(gathering_.begin(), gathering_.end(), [&](const auto& w) { return w.lock() == in; })) return;
  gathering_.push_back(in);
  if (gathering_.size() > 1) return;  // the timer is armed already
  service_.Post([this] { gather_.Arm(cfg_.ack_delay, [this] { HandLate(); }); });
}

void Center::Hand(const std::shared_ptr<Incoming>& in) {
  backlog_ += in->gathered.size();
  Disk([this, in, bytes = std::exchange(in->gathered, {})] { Write(in, bytes); });
}

void Center::HandLate() {
  std::lock_guard lock(mu_);
  // A reception out of the table had its chunks handed over or dropped as it left.
  for (auto& w : std::exchange(gathering_, {})) {
    if (auto in = w.lock(); in && !in->gathered.empty()) Hand(in);
  }
}

void Center::Write(const std::shared_ptr<Incoming>& in, const base::Bytes& data) {
  const bool skip = in->dropped || in->write_failed;
  bool ok = true;
  int err = 0;
  if (!skip) {
    ok = std::fwrite(data.data(), 1, data.size(), in->f) == data.size();
    err = errno;
    if (ok) {
      in->sum.Update(data);
    } else {
      // Before the phone hears of it; the writes queued after this one skip.
      in->write_failed = true;
      CloseFile(in->f);
      RemovePart(*in);
    }
  }
  std::lock_guard lock(mu_);
  backlog_ -= data.size();
  if (backlog_waiters_ > 0) backlog_cv_.notify_all();
  if (skip) return;
  auto it = incoming_.find(in->offer.id);
  const bool current = (it != incoming_.end() && it->second == in) || in->done;
  if (!ok) {
    base::Logf("files: writing %s failed: %v", in->shown, base::Error::FromErrno(err, "writing", PathText(in->part)));
    // After DONE the verdict tells the phone.
    if (current && !in->done) {
      Send(kCancel, IdByteBody(in->offer.id, kCantWrite));
      Drop(in);
    }
    return;
  }
  in->received += data.size();
  if (!current) return;
  if (in->link) (void)in->link->SendFiles(kAck, IdOffset(in->offer.id, in->received));
  BatchOf(*in).touched = Clock::now();
}

void Center::TakeDone(uint32_t id, std::span<const uint8_t> digest) {
  auto it = incoming_.find(id);
  if (it == incoming_.end() || !it->second->ready) return;
  const std::shared_ptr<Incoming> in = it->second;
  incoming_.erase(it);
  in->done = true;
  if (!in->gathered.empty()) Hand(in);
  crypto::Digest256 d{};
  std::copy(digest.begin(), digest.end(), d.begin());
  // After the chunks queued before it.
  Disk([this, in, d] { Verdict(in, d); });
}

void Center::Verdict(const std::shared_ptr<Incoming>& in, const crypto::Digest256& digest) {
  const uint32_t id = in->offer.id;
  if (in->write_failed) {
    CloseFile(in->f);
    RemovePart(*in);
    std::lock_guard lock(mu_);
    if (in->link) (void)in->link->SendFiles(kCancel, IdByteBody(id, kCantWrite));
    Ended(*in, nullptr);
    return;
  }
  const crypto::Digest256 sum = in->sum.Final();
  const bool size_ok = in->received == in->offer.size;
  const bool hash_ok = sum == digest;
  if (size_ok && hash_ok) {
    tasks_.Spawn([this, in, sum] { Save(in, sum); });
    return;
  }
  CloseFile(in->f);
  RemovePart(*in);
  std::lock_guard lock(mu_);
  base::Logf("files: %s arrived damaged (%d of %d bytes, hash %s)", in->shown, in->received, in->offer.size,
             hash_ok ? "ok" : "wrong");
  if (in->link) (void)in->link->SendFiles(kSaved, IdByteBody(id, kDamaged, in->name));
}

void Center::Save(std::shared_ptr<Incoming> in, crypto::Digest256 digest) {
  base::Result<fs::path> placed = [&]() -> base::Result<fs::path> {
    const bool flushed = std::fflush(in->f) == 0 && internal::SyncFile(in->f);
    const bool closed = std::fclose(in->f) == 0;
    in->f = nullptr;
    if (!flushed || !closed) return base::Fail(base::Error::FromErrno(errno, "writing", PathText(in->part)));
    return Place(in->part, cfg_.downloads, in->name);
  }();
  std::lock_guard lock(mu_);
  if (!placed) {
    base::Logf("files: couldn't save %s: %v", in->shown, placed.error());
    RemovePart(*in);
    if (in->link) (void)in->link->SendFiles(kSaved, IdByteBody(in->offer.id, kNotSaved, in->name));
    Ended(*in, nullptr);
    return;
  }
  std::error_code ec;
  fs::remove(fs::path(in->part).concat(".json"), ec);
  const double secs = std::max(0.001, std::chrono::duration<double>(Clock::now() - in->started).count());
  const std::string rate = base::Sprintf("in %.1f s (%.1f MB/s)", secs,
                                         double(in->offer.size - in->started_at) / secs / 1e6);
  std::string final_name;
  {
    std::u8string u = placed->filename().u8string();
    final_name.assign(u.begin(), u.end());
  }
  base::Logf("files: saved %s (%d bytes, sha256 %s) %s", Shown(final_name), in->offer.size, base::HexEncode(digest),
             rate);
  if (in->link) (void)in->link->SendFiles(kSaved, IdByteBody(in->offer.id, kSavedOk, final_name));
  const std::string path = placed->string();
  Ended(*in, &path);
}

bool Center::CancelReception(uint32_t id) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) return false;
  base::Logf("files: %s cancelled on %s", it->second->shown, PeerName());
  Drop(it->second);
  return true;
}

void Center::Drop(const std::shared_ptr<Incoming>& in) {
  incoming_.erase(in->offer.id);
  in->dropped = true;
  in->gathered.clear();
  // After the writes queued for it, which then skip.
  Disk([this, in] {
    CloseFile(in->f);
    RemovePart(*in);
  });
  Ended(*in, nullptr);
}

void Center::RemovePart(const Incoming& in) {
  std::error_code ec;
  fs::remove(in.part, ec);
  fs::remove(fs::path(in.part).concat(".json"), ec);
}

// Batches.

std::string Center::BatchKey(const std::string& device, uint32_t batch) const {
  return base::Sprintf("%s-%d", device, batch);
}

Center::Batch& Center::BatchOf(const Incoming& in) {
  auto [it, made] = batches_.try_emplace(BatchKey(in.device, in.offer.batch));
  if (made) {
    it->second.count = std::max<int>(1, in.offer.count);
    it->second.from = PeerName();
    it->second.touched = Clock::now();
  }
  return it->second;
}

void Center::Ended(const Incoming& in, const std::string* saved_path) {
  const std::string key = BatchKey(in.device, in.offer.batch);
  Batch& b = BatchOf(in);
  if (saved_path != nullptr) {
    b.saved.push_back(*saved_path);
    b.kinds.insert(in.offer.kind);
  } else {
    ++b.failed;
  }
  b.touched = Clock::now();
  if (int(b.saved.size()) + b.failed >= b.count) {
    Announce(b);
    batches_.erase(key);
    return;
  }
  if (!batch_timer_) ArmBatches();
}

void Center::Announce(const Batch& b) {
  if (b.saved.empty() || !cfg_.desktop) return;
  const char *one = kFileOne, *many = kFileMany;
  if (b.kinds.count(kKindImage)) {
    one = kPhotoOne;
    many = kPhotoMany;
  } else if (b.kinds.count(kKindVideo)) {
    one = kVideoOne;
    many = kVideoMany;
  }
  const std::string from = Shown(b.from);
  const std::string title = b.saved.size() == 1 ? base::Sprintf("%s from %s", one, from)
                                                : base::Sprintf("%d %s from %s", b.saved.size(), many, from);
  std::string names;
  for (size_t i = 0; i < b.saved.size() && i < 3; ++i) {
    if (i > 0) names += ", ";
    std::u8string u = fs::path(b.saved[i]).filename().u8string();
    names += Shown(std::string(u.begin(), u.end()));
  }
  if (b.saved.size() >= 4) names += "\u2026";
  std::string folder = PathText(cfg_.downloads);
  if (!cfg_.home.empty()) {
    fs::path rel = cfg_.downloads.lexically_relative(cfg_.home);
    std::string r = rel.generic_string();
    if (!rel.empty() && r.rfind("..", 0) != 0) {
      folder.clear();
      for (char c : r) folder += c == '/' ? std::string(" \u203A ") : std::string(1, c);
    }
  }
  const std::string body = base::Sprintf("%s \u00B7 in %s", names, folder);
  tasks_.Spawn([desktop = cfg_.desktop, title, body, paths = b.saved] { desktop->Notify(title, body, paths); });
}

// Sending.

namespace {

struct Profile {
  int64_t chunk, window, queue;
  double rate;
};
constexpr Profile kGentle{65536, 131072, 65536, 2'500'000};
constexpr Profile kFull{262144, 2097152, 1048576, 0};

std::string BaseName(const fs::path& p) {
  std::u8string u = p.filename().u8string();
  return std::string(u.begin(), u.end());
}

uint32_t NonZeroRandom() {
  uint32_t r = 0;
  while (r == 0) {
    uint8_t b[4];
    crypto::Random(b);
    r = base::GetU32(b);
  }
  return r;
}

}  // namespace

std::string MimeOf(std::string_view path) {
  static const std::map<std::string, std::string> kTypes = {
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},     {".gif", "image/gif"},
      {".webp", "image/webp"}, {".heic", "image/heic"}, {".bmp", "image/bmp"},     {".svg", "image/svg+xml"},
      {".mp4", "video/mp4"},   {".mov", "video/quicktime"}, {".webm", "video/webm"}, {".mkv", "video/x-matroska"},
      {".mp3", "audio/mpeg"},  {".m4a", "audio/mp4"},   {".wav", "audio/wav"},     {".ogg", "audio/ogg"},
      {".flac", "audio/flac"}, {".pdf", "application/pdf"}, {".zip", "application/zip"},
      {".txt", "text/plain"},  {".html", "text/html"},  {".htm", "text/html"},     {".csv", "text/csv"},
      {".json", "application/json"}, {".md", "text/markdown"},
  };
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "application/octet-stream";
  std::string ext(path.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  auto it = kTypes.find(ext);
  if (it == kTypes.end()) return "application/octet-stream";
  std::string mime = it->second.substr(0, it->second.find(';'));
  while (!mime.empty() && mime.back() == ' ') mime.pop_back();
  return mime;
}

namespace {

// Why a path that is there can't be sent, by what it is.
std::string NotAFile(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory: return "only files can be sent, not folders";
    case fs::file_type::character:
    case fs::file_type::block: return "only files can be sent: this is a device";
    case fs::file_type::fifo: return "only files can be sent: this is a pipe (FIFO)";
    case fs::file_type::socket: return "only files can be sent: this is a socket";
    default: return "only files can be sent: this isn't one";
  }
}

}  // namespace

std::pair<int, std::vector<std::string>> Center::Send(const std::vector<fs::path>& paths,
                                                      std::function<void(const Report&)> report) {
  std::vector<std::string> skipped;
  std::vector<std::pair<fs::path, uint64_t>> kept;
  for (const fs::path& p : paths) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec || !fs::exists(st)) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      skipped.push_back(base::Sprintf("%s (%v)", PathText(p), base::Error::FromSystem(ec)));
      continue;
    }
    if (!fs::is_regular_file(st)) {
      skipped.push_back(BaseName(p) + " (" + NotAFile(st.type()) + ")");
      continue;
    }
    const uint64_t size = fs::file_size(p, ec);
    if (ec) {
      skipped.push_back(base::Sprintf("%s (%v)", PathText(p), base::Error::FromSystem(ec)));
      continue;
    }
    if (size > kMaxSize) {
      skipped.push_back(BaseName(p) + " (over 4 GB)");
      continue;
    }
    kept.emplace_back(p, size);
  }
  if (kept.empty()) return {0, skipped};
  const uint32_t batch = NonZeroRandom();
  std::vector<std::shared_ptr<Outgoing>> files;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < kept.size(); ++i) {
      auto o = std::make_shared<Outgoing>();
      const std::string mime = MimeOf(PathText(kept[i].first));
      o->offer = Offer{NonZeroRandom(), kept[i].second, KindOf(mime), batch, uint16_t(i), uint16_t(kept.size()),
                       Sanitize(BaseName(kept[i].first)), mime};
      o->path = kept[i].first;
      o->report = report;
      outgoing_.push_back(o);
      files.push_back(o);
    }
    base::Logf("files: %d file(s) queued for %s", kept.size(), PeerName());
  }
  tasks_.Spawn([this, files] { Hash(files); });
  {
    std::lock_guard lock(mu_);
    Poke();
  }
  return {int(kept.size()), skipped};
}

void Center::Hash(std::vector<std::shared_ptr<Outgoing>> files) {
  for (const auto& o : files) {
    crypto::Sha256Stream sum;
    bool ok = false;
    if (std::FILE* f = internal::OpenFile(o->path, "rb")) {
      std::vector<uint8_t> buf(1 << 16);
      size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) sum.Update({buf.data(), n});
      ok = std::ferror(f) == 0;
      std::fclose(f);
    }
    std::lock_guard lock(mu_);
    if (!ok) {
      base::Logf("files: can't read %s: %v", PathText(o->path), base::Error::FromErrno(errno, "reading"));
      if (Queued(o->offer.id) == o) Finish(o, "", "couldn't read it");
    } else {
      o->sum = sum.Final();
    }
    Poke();
  }
}

std::shared_ptr<Center::Outgoing> Center::Queued(uint32_t id) const {
  for (const auto& o : outgoing_)
    if (o->offer.id == id) return o;
  return nullptr;
}

void Center::OfferFile(Outgoing& o) {
  o.state = 1;
  o.offered_at = Clock::now();
  Send(kOffer, o.offer.Encode());
  base::Logf("files: offering %s (%d bytes)", Shown(o.offer.name), o.offer.size);
}

bool Center::Pump(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (outgoing_.empty() || !session_ || !hello_.count(session_.get())) return false;
    const std::shared_ptr<Outgoing> o = outgoing_.front();
    const auto now = Clock::now();
    switch (o->state) {
      case 0:
        OfferFile(*o);
        return true;
      case 1:
        if (now - o->offered_at > cfg_.stall) OfferFile(*o);
        return true;
      case 3:
        return false;
      default:
        break;
    }
    if (o->sent != o->acked && now - o->last_progress > cfg_.stall) {
      base::Logf("files: %s stalled; asking %s where it is", Shown(o->offer.name), PeerName());
      OfferFile(*o);
      return true;
    }
    auto chunk = NextChunk(o);
    if (!chunk) return true;
    const std::shared_ptr<Link> link = session_;
    lock.unlock();
    base::Status st = link->SendFiles(kChunk, *chunk);
    lock.lock();
    if (!st) return true;
  }
}

std::optional<base::Bytes> Center::NextChunk(const std::shared_ptr<Outgoing>& o) {
  const auto [queued, busy] = session_->FilePressure();
  const Profile& p = busy ? kGentle : kFull;
  const uint64_t size = o->offer.size;
  if (o->sent < size && o->sent - o->acked < uint64_t(p.window)) {
    const int64_t n = int64_t(std::min<uint64_t>(size - o->sent, uint64_t(p.chunk)));
    if (queued >= p.queue || !pacer_.Take(n, p.rate, double(2 * p.chunk), Clock::now())) return std::nullopt;
    base::Bytes body = IdOffset(o->offer.id, o->sent);
    body.resize(12 + size_t(n));
    size_t got = 0;
    if (internal::SeekFile(o->f, o->sent)) got = std::fread(body.data() + 12, 1, size_t(n), o->f);
    if (got < size_t(n)) {
      base::Logf("files: reading %s: %v", PathText(o->path), base::Error::FromErrno(errno ? errno : EIO, "reading"));
      Send(kCancel, IdByteBody(o->offer.id, kCantRead));
      Finish(o, "", "the file changed while sending");
      return std::nullopt;
    }
    o->sent = std::min(size, o->sent + uint64_t(n));
    return body;
  }
  if (o->sent >= size && o->sum) {
    o->state = 3;
    base::Bytes body(4);
    base::PutU32(body.data(), o->offer.id);
    body.insert(body.end(), o->sum->begin(), o->sum->end());
    Send(kDone, body);
  }
  return std::nullopt;
}

void Center::TakeAccept(uint32_t id, uint64_t offset) {
  if (outgoing_.empty()) return;
  const std::shared_ptr<Outgoing> o = outgoing_.front();
  if (o->offer.id != id || (o->state != 1 && o->state != 2)) return;
  if (o->f == nullptr) o->f = internal::OpenFile(o->path, "rb");
  if (o->f == nullptr) {
    Send(kCancel, IdByteBody(id, kCantRead));
    Finish(o, "", "couldn't read it");
    return;
  }
  o->sent = o->acked = std::min(offset, o->offer.size);
  if (offset > 0) {
    base::Logf("files: %s has %d of %s: resuming", PeerName(), offset, Shown(o->offer.name));
  } else {
    o->started = Clock::now();
  }
  o->state = 2;
  o->last_progress = Clock::now();
  const bool busy = session_ && session_->FilePressure().second;
  base::Logf("files: sending %s from %d, %s", Shown(o->offer.name), offset,
             busy ? "gently (the picture is on " + PeerName() + "'s screen)" : std::string("at full speed"));
  Poke();
}

void Center::TakeAck(uint32_t id, uint64_t count) {
  if (outgoing_.empty()) return;
  const std::shared_ptr<Outgoing> o = outgoing_.front();
  if (o->offer.id != id || count <= o->acked || count > o->sent) return;
  o->acked = count;
  o->last_progress = Clock::now();
  if (o->report) o->report(Report{o->offer.name, o->offer.size, count, "", false, ""});
  Poke();
}

void Center::TakeReject(uint32_t id, uint8_t reason) {
  const std::shared_ptr<Outgoing> o = Queued(id);
  if (!o) return;
  const char* why = reason == kTooBig    ? "too big (4 GB at most)"
                    : reason == kNoSpace ? "not enough space"
                    : reason == kCantSave ? "couldn't save it"
                    : reason == kDeclined ? "declined"
                                          : "refused";
  base::Logf("files: %s refused %s: %s", PeerName(), Shown(o->offer.name), why);
  Finish(o, "", PeerName() + " refused it: " + why);
}

void Center::TakeSaved(uint32_t id, uint8_t status, std::string_view name) {
  const std::shared_ptr<Outgoing> o = Queued(id);
  if (!o) return;
  if (status == kSavedOk) {
    const double secs = std::max(0.001, std::chrono::duration<double>(Clock::now() - o->started).count());
    base::Logf("files: %s saved on %s as %s %s", Shown(o->offer.name), PeerName(), Shown(name),
               base::Sprintf("in %.1f s (%.1f MB/s)", secs, double(o->offer.size) / secs / 1e6));
    Finish(o, std::string(name), "");
  } else if (status == kDamaged && o->restarts == 0) {
    base::Logf("files: %s arrived damaged; sending it again", Shown(o->offer.name));
    ++o->restarts;
    CloseFile(o->f);
    o->state = 0;
    Poke();
  } else if (status == kDamaged) {
    Finish(o, "", "it arrived damaged twice");
  } else {
    Finish(o, "", PeerName() + " couldn't save it");
  }
}

void Center::Finish(const std::shared_ptr<Outgoing>& o, const std::string& saved_as, const std::string& failed) {
  CloseFile(o->f);
  std::erase(outgoing_, o);
  if (o->report) {
    if (failed.empty()) {
      o->report(Report{o->offer.name, o->offer.size, o->offer.size, saved_as, true, ""});
    } else {
      o->report(Report{o->offer.name, o->offer.size, o->acked, "", false, failed});
    }
  }
  Poke();
}

}  // namespace quillmere::files
