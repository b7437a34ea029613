#include "features/files/center.h"

#include <algorithm>

#include "core/base/bytes.h"
#include "core/base/format.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "features/files/internal/center.h"

namespace quillmere::files {
namespace {

namespace fs = std::filesystem;
using internal::Clock;
using internal::CloseFile;
using internal::Shown;

constexpr size_t kMaxClipboard = 1'000'000;

bool IsUrlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

void Center::Disk(std::function<void()> fn, bool* wake) {
  disk_.push_back(std::move(fn));
  if (disk_waits_) {
    if (wake != nullptr) {
      *wake = true;
    } else {
      disk_cv_.notify_one();
    }
  }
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

void Center::Received(const std::shared_ptr<Link>& link, uint8_t n, std::span<const uint8_t> body,
                      base::Bytes* record) {
  bool wake = false;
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
      if (auto v = ReadIdOffset(body)) TakeChunk(lock, link, v->id, v->value, body.subspan(12), record, wake);
      if (wake) {
        lock.unlock();
        disk_cv_.notify_one();
      }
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

}  // namespace quillmere::files
