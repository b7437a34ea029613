#include "files/center.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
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

Center::Center(Config cfg) : cfg_(std::move(cfg)) {
  tasks_.Spawn([this] { CleanStale(); });
  loop_ = std::thread([this] { RunLoop(); });
}

Center::~Center() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  loop_.join();
  tasks_.Wait();
  std::lock_guard lock(mu_);
  SessionGoes();
}

void Center::Settle() { tasks_.Wait(); }

void Center::CleanStale() {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(cfg_.incoming, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e;
    auto t = it->last_write_time(e);
    if (!e && now - t > std::chrono::hours(24)) fs::remove(it->path(), e);
  }
}

void Center::RunLoop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (batch_timer_) {
      cv_.wait_until(lock, *batch_timer_);
    } else {
      cv_.wait(lock);
    }
    if (quit_) break;
    if (!batch_timer_ || Clock::now() < *batch_timer_) continue;
    batch_timer_.reset();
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
    if (!batches_.empty()) batch_timer_ = now + cfg_.batch_wait;
  }
}

// The session.

bool Center::InFlight() const { return !incoming_.empty(); }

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
  cv_.notify_all();
}

void Center::SessionGoes() {
  // Part files and notes stay, so the same device offering the same id resumes.
  for (auto& [id, in] : incoming_) CloseFile(in->f);
  incoming_.clear();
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
    case kChunk:
      if (auto v = ReadIdOffset(body)) TakeChunk(v->id, v->value, body.subspan(12));
      break;
    case kDone:
      if (body.size() >= 36) TakeDone(base::GetU32(body.data()), body.subspan(4, 32));
      break;
    case kCancel:
      if (auto v = ReadIdByte(body)) CancelReception(v->id);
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
      cv_.notify_all();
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
    const uint8_t answer[2] = {kResultClipboard, cfg_.desktop->SetClipboard(*link, text, paste)};
    (void)link->SendFiles(kResult, answer);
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
    if (it->second->ready) Send(kAccept, IdOffset(offer.id, it->second->received));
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
  tasks_.Spawn([this, in] { Open(in); });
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
      if (ec) return base::Fail(base::Error::FromSystem(ec, "making", cfg_.incoming.string()));
      fs::permissions(cfg_.incoming, fs::perms::owner_all, ec);
    }
    if (auto text = base::ReadFile(note)) {
      auto j = base::ParseJson(*text);
      if (j && j->is_object() && j->value("name", "") == in->name && (*j)["size"].is_number_unsigned() &&
          (*j)["size"].get<uint64_t>() == in->offer.size) {
        f = std::fopen(in->part.string().c_str(), "r+b");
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
    f = std::fopen(in->part.string().c_str(), "w+b");
    if (f == nullptr) return base::Fail(base::Error::FromErrno(errno, "creating", in->part.string()));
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
  in->received = received;
  in->started_at = received;
  in->ready = true;
  if (received > 0) base::Logf("files: resuming %s at %d of %d", in->shown, received, in->offer.size);
  base::Logf("files: receiving %s (%d bytes, %s) from %s", in->shown, in->offer.size, Shown(in->offer.mime),
             PeerName());
  Send(kAccept, IdOffset(in->offer.id, received));
}

void Center::TakeChunk(uint32_t id, uint64_t offset, std::span<const uint8_t> data) {
  auto it = incoming_.find(id);
  if (it == incoming_.end() || !it->second->ready) return;
  const std::shared_ptr<Incoming> in = it->second;
  if (offset != in->received || in->received + data.size() > in->offer.size) return;
  if (std::fwrite(data.data(), 1, data.size(), in->f) != data.size()) {
    base::Logf("files: writing %s failed: %v", in->shown, base::Error::FromErrno(errno, "writing", in->part.string()));
    Send(kCancel, IdByteBody(id, kCantWrite));
    Drop(in);
    return;
  }
  in->sum.Update(data);
  in->received += data.size();
  Send(kAck, IdOffset(id, in->received));
  BatchOf(*in).touched = Clock::now();
}

void Center::TakeDone(uint32_t id, std::span<const uint8_t> digest) {
  auto it = incoming_.find(id);
  if (it == incoming_.end() || !it->second->ready) return;
  const std::shared_ptr<Incoming> in = it->second;
  incoming_.erase(it);
  const crypto::Digest256 sum = in->sum.Final();
  const bool size_ok = in->received == in->offer.size;
  const bool hash_ok = std::equal(sum.begin(), sum.end(), digest.begin(), digest.end());
  if (size_ok && hash_ok) {
    tasks_.Spawn([this, in, sum] { Save(in, sum); });
    return;
  }
  base::Logf("files: %s arrived damaged (%d of %d bytes, hash %s)", in->shown, in->received, in->offer.size,
             hash_ok ? "ok" : "wrong");
  CloseFile(in->f);
  RemovePart(*in);
  Send(kSaved, IdByteBody(id, kDamaged, in->name));
}

void Center::Save(std::shared_ptr<Incoming> in, crypto::Digest256 digest) {
  base::Result<fs::path> placed = [&]() -> base::Result<fs::path> {
    const bool flushed = std::fflush(in->f) == 0 && internal::SyncFile(in->f);
    const bool closed = std::fclose(in->f) == 0;
    in->f = nullptr;
    if (!flushed || !closed) return base::Fail(base::Error::FromErrno(errno, "writing", in->part.string()));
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
  CloseFile(in->f);
  RemovePart(*in);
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
  if (!batch_timer_) {
    batch_timer_ = Clock::now() + cfg_.batch_wait;
    cv_.notify_all();
  }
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
  std::string folder = cfg_.downloads.string();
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

}  // namespace quillmere::files
