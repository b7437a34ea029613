#include "features/files/center.h"

#include <algorithm>
#include <optional>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "features/files/internal/center.h"
#include "features/files/names.h"

// The receiving side: offers, chunks gathered into writes on the disk work,
// the verdict and the save, and the batches' notifications.

namespace quillmere::files {
namespace {

namespace fs = std::filesystem;
using internal::Clock;
using internal::CloseFile;
using internal::kMaxSize;
using internal::Shown;

constexpr int64_t kSpareBytes = 200'000'000;
// Chunks at least this big are written from their records' own buffers;
// smaller ones are copied together, as a buffer each would hold more memory
// than their bytes, which the write backlog counts.
constexpr size_t kKeptChunk = 16 << 10;

// Words of the notification.
constexpr const char* kPhotoOne = "Photo";
constexpr const char* kPhotoMany = "photos";
constexpr const char* kVideoOne = "Video";
constexpr const char* kVideoMany = "videos";
constexpr const char* kFileOne = "File";
constexpr const char* kFileMany = "files";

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

}  // namespace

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
  in->part = cfg_.incoming / base::PathFromText(base::Sprintf("%s-%x.part", DeviceTag(in->device), offer.id));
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
      if (ec) return base::Fail(base::Error::FromSystem(ec, "making", base::PathText(cfg_.incoming)));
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
    if (f == nullptr) return base::Fail(base::Error::FromErrno(errno, "creating", base::PathText(in->part)));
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
                       uint64_t offset, std::span<const uint8_t> data, base::Bytes* record, bool& wake) {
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
  // link more than the disk does. A chunk stays in its record's buffer when
  // it can: copying it costs the reader a good part of opening the record.
  in->queued += data.size();
  if (in->gathered.empty()) in->gathered_at = Clock::now();
  const bool in_record = record != nullptr && data.data() >= record->data() &&
                         data.data() + data.size() <= record->data() + record->size();
  if (in_record && data.size() >= kKeptChunk) {
    const size_t at = size_t(data.data() - record->data());
    in->gathered.push_back({.buffer = std::move(*record), .at = at, .size = data.size(), .copied = false});
  } else {
    if (in->gathered.empty() || !in->gathered.back().copied) {
      Piece copy;
      copy.copied = true;
      copy.buffer.reserve(size_t(std::min<uint64_t>(cfg_.ack_bytes, in->offer.size)));
      in->gathered.push_back(std::move(copy));
    }
    Piece& copy = in->gathered.back();
    copy.buffer.insert(copy.buffer.end(), data.begin(), data.end());
    copy.size = copy.buffer.size();
  }
  in->gathered_bytes += data.size();
  if (in->gathered_bytes >= cfg_.ack_bytes || in->queued == in->offer.size) return Hand(in, &wake);
  if (std::any_of(gathering_.begin(), gathering_.end(), [&](const auto& w) { return w.lock() == in; })) return;
  gathering_.push_back(in);
  if (gathering_.size() > 1) return;  // the timer is armed already
  service_.Post([this] { gather_.Arm(cfg_.ack_delay, [this] { HandLate(); }); });
}

void Center::Hand(const std::shared_ptr<Incoming>& in, bool* wake) {
  backlog_ += std::exchange(in->gathered_bytes, 0);
  Disk([this, in, pieces = std::exchange(in->gathered, {})]() mutable { Write(in, std::move(pieces)); }, wake);
}

void Center::HandLate() {
  std::lock_guard lock(mu_);
  // A reception out of the table had its chunks handed over or dropped as it
  // left. Chunks that began a gather after the timer was armed wait their own
  // ack_delay: handing them now would split a write and its ACK in two.
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  std::erase_if(gathering_, [&](const std::weak_ptr<Incoming>& w) {
    const auto in = w.lock();
    if (!in || in->gathered.empty()) return true;
    const auto due = in->gathered_at + cfg_.ack_delay;
    if (due <= now) {
      Hand(in);
      return true;
    }
    next = next ? std::min(*next, due) : due;
    return false;
  });
  if (next) gather_.ArmAt(*next, [this] { HandLate(); });
}

void Center::Write(const std::shared_ptr<Incoming>& in, std::vector<Piece> pieces) {
  const bool skip = in->dropped || in->write_failed;
  bool ok = true;
  int err = 0;
  size_t n = 0;
  for (const Piece& p : pieces) n += p.size;
  if (!skip) {
    for (const Piece& p : pieces) {
      ok = std::fwrite(p.data().data(), 1, p.size, in->f) == p.size;
      if (!ok) break;
      in->sum.Update(p.data());
    }
    err = errno;
    if (!ok) {
      // Before the phone hears of it; the writes queued after this one skip.
      in->write_failed = true;
      CloseFile(in->f);
      RemovePart(*in);
    }
  }
  pieces.clear();  // the records' buffers go before the lock is taken
  std::shared_ptr<Link> ack_to;
  uint64_t acked = 0;
  {
    std::lock_guard lock(mu_);
    backlog_ -= n;
    if (backlog_waiters_ > 0) backlog_cv_.notify_all();
    if (skip) return;
    auto it = incoming_.find(in->offer.id);
    const bool current = (it != incoming_.end() && it->second == in) || in->done;
    if (!ok) {
      base::Logf("files: writing %s failed: %v", in->shown,
                 base::Error::FromErrno(err, "writing", base::PathText(in->part)));
      // After DONE the verdict tells the phone.
      if (current && !in->done) {
        Send(kCancel, IdByteBody(in->offer.id, kCantWrite));
        Drop(in);
      }
      return;
    }
    in->received += n;
    if (!current) return;
    BatchOf(*in).touched = Clock::now();
    ack_to = in->link;
    acked = in->received;
  }
  // The ACK goes after the lock, so the link's reader does not wait for it.
  // Only the disk work answers a reception's writes (its ACKs, a write's
  // CANCEL, the verdict that follows its last write), one job at a time, so
  // an ACK still comes before any CANCEL or SAVED of the same file.
  if (ack_to) (void)ack_to->SendFiles(kAck, IdOffset(in->offer.id, acked));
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
    if (!flushed || !closed) return base::Fail(base::Error::FromErrno(errno, "writing", base::PathText(in->part)));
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
  const std::string final_name = base::PathText(placed->filename());
  base::Logf("files: saved %s (%d bytes, sha256 %s) %s", Shown(final_name), in->offer.size, base::HexEncode(digest),
             rate);
  if (in->link) (void)in->link->SendFiles(kSaved, IdByteBody(in->offer.id, kSavedOk, final_name));
  const std::string path = base::PathText(*placed);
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
  in->gathered_bytes = 0;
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
    names += Shown(base::PathText(base::PathFromText(b.saved[i]).filename()));
  }
  if (b.saved.size() >= 4) names += "\u2026";
  std::string folder = base::PathText(cfg_.downloads);
  if (!cfg_.home.empty()) {
    const fs::path rel = cfg_.downloads.lexically_relative(cfg_.home);
    if (!rel.empty() && base::PathText(rel).rfind("..", 0) != 0) {
      folder.clear();
      for (const fs::path& part : rel) folder += (folder.empty() ? "" : " \u203A ") + base::PathText(part);
    }
  }
  const std::string body = base::Sprintf("%s \u00B7 in %s", names, folder);
  tasks_.Spawn([desktop = cfg_.desktop, title, body, paths = b.saved] { desktop->Notify(title, body, paths); });
}

}  // namespace quillmere::files
