/*
 * Queues local files and sends them to the phone one at a time, front of the queue first.
 * Send(paths) fills the queue and starts the hashing on a task, while Pump offers the front file,
 * reads it in chunks once accepted and closes with its SHA-256. The phone's answers move a file
 * between states: 0 is queued, 1 offered, 2 sending and 3 waiting for the verdict. The queue, the
 * session and the files' progress are shared under mu_, which callers of the helpers and the Take
 * methods must already hold. Poke follows changes that may let the pump go on.
 */
#include "features/files/center.h"

#include <algorithm>
#include <map>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "core/crypto/random.h"
#include "features/files/internal/center.h"
#include "features/files/names.h"

// The sending side: the queue, hashing, offers, the paced pump and the phone's answers.

namespace quillmere::files {
namespace {

namespace fs = std::filesystem;
using internal::Clock;
using internal::CloseFile;
using internal::kMaxSize;
using internal::Shown;

// Limits for one pace of sending: window holds back unacknowledged bytes, queue the bytes already
// waiting in the link, and rate goes to the pacer. The window is checked before a chunk is cut, so
// bytes in flight can pass it by less than one chunk.
struct Profile {
  int64_t chunk, window, queue;
  double rate;
};
// Two chunks of 65536 fill this window of 131072, so a third waits for an ACK.
constexpr Profile kGentle{65536, 131072, 65536, 2'500'000};
constexpr Profile kFull{262144, 2097152, 1048576, 0};

// Draws again on 0, so neither a batch nor a file gets the id 0.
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
  // A dot before the last separator belongs to a folder: in /a.b/readme the dot is at 2 and the
  // separator at 4, so the type is the generic one.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "application/octet-stream";
  std::string ext(path.substr(dot));
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes.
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
    // status follows symbolic links, so a link to a regular file is sent and a link to a folder is
    // refused.
    const fs::file_status st = fs::status(p, ec);
    if (ec || !fs::exists(st)) {
      // A missing file can come without an error code; one is filled in so the message has a
      // reason.
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      skipped.push_back(base::Sprintf("%s (%v)", base::PathText(p), base::Error::FromSystem(ec)));
      continue;
    }
    if (!fs::is_regular_file(st)) {
      skipped.push_back(base::PathText(p.filename()) + " (" + NotAFile(st.type()) + ")");
      continue;
    }
    const uint64_t size = fs::file_size(p, ec);
    if (ec) {
      skipped.push_back(base::Sprintf("%s (%v)", base::PathText(p), base::Error::FromSystem(ec)));
      continue;
    }
    if (size > kMaxSize) {
      skipped.push_back(base::PathText(p.filename()) + " (over 4 GB)");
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
      const std::string mime = MimeOf(base::PathText(kept[i].first));
      // The size is fixed here: NextChunk sends this many bytes even if the file grows later.
      o->offer = Offer{NonZeroRandom(), kept[i].second, KindOf(mime), batch, uint16_t(i), uint16_t(kept.size()),
                       Sanitize(base::PathText(kept[i].first.filename())), mime};
      o->path = kept[i].first;
      o->report = report;
      outgoing_.push_back(o);
      files.push_back(o);
    }
    base::Logf("files: %d file(s) queued for %s", kept.size(), PeerName());
  }
  // Hashing runs beside the sending: a file can be offered and sent before its sum is known, and
  // only DONE waits for it.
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
      base::Logf("files: can't read %s: %v", base::PathText(o->path), base::Error::FromErrno(errno, "reading"));
      // The file may have left the queue while it was read, say by a reject; finishing it again
      // would report it twice.
      if (Queued(o->offer.id) == o) Finish(o, "", "couldn't read it");
    } else {
      o->sum = sum.Final();
    }
    // Wakes a pump that has sent the whole file and lacks only the sum.
    Poke();
  }
}

std::shared_ptr<Center::Outgoing> Center::Queued(uint32_t id) const {
  for (const auto& o : outgoing_)
    if (o->offer.id == id) return o;
  return nullptr;
}

// Serves for repeated offers too: the accept that answers one carries the offset to go on from.
void Center::OfferFile(Outgoing& o) {
  o.state = 1;
  o.offered_at = Clock::now();
  Send(kOffer, o.offer.Encode());
  base::Logf("files: offering %s (%d bytes)", Shown(o.offer.name), o.offer.size);
}

// False means that time alone changes nothing: there is no file, no greeted session, or the front
// file waits for its verdict. True covers the cases worth another look later, such as an
// unanswered offer, a full window or the pacer holding back.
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
    // Equal counts mean nothing is unacknowledged, so silence is then no stall. Otherwise a new
    // offer makes the phone name its offset, and TakeAccept sets the counts from that.
    if (o->sent != o->acked && now - o->last_progress > cfg_.stall) {
      base::Logf("files: %s stalled; asking %s where it is", Shown(o->offer.name), PeerName());
      OfferFile(*o);
      return true;
    }
    auto chunk = NextChunk(o);
    if (!chunk) return true;
    // The send runs without mu_, on a copy that keeps the link alive. Queue and session may change
    // meanwhile, so the loop reads them afresh; sent was already moved on under the lock.
    const std::shared_ptr<Link> link = session_;
    lock.unlock();
    base::Status st = link->SendFiles(kChunk, *chunk);
    lock.lock();
    // The lost chunk stays counted in sent but is never acknowledged, so the stall check can
    // recover it.
    if (!st) return true;
  }
}

// Gives the next chunk's message, or nothing when the window, the link's queue or the pacer holds
// it back, the read fails, or all bytes are out. In that last case it sends DONE itself.
std::optional<base::Bytes> Center::NextChunk(const std::shared_ptr<Outgoing>& o) {
  const auto [queued, busy] = session_->FilePressure();
  const Profile& p = busy ? kGentle : kFull;
  const uint64_t size = o->offer.size;
  if (o->sent < size && o->sent - o->acked < uint64_t(p.window)) {
    // At full pace a file of 300000 bytes goes as 262144 and then 37856.
    const int64_t n = int64_t(std::min<uint64_t>(size - o->sent, uint64_t(p.chunk)));
    // The queue is tested first, so the pacer isn't asked for bytes that couldn't go anyway.
    if (queued >= p.queue || !pacer_.Take(n, p.rate, double(2 * p.chunk), Clock::now())) return std::nullopt;
    base::Bytes body = IdOffset(o->offer.id, o->sent);
    // The id takes 4 bytes and the offset 8, so the file's bytes start at 12.
    body.resize(12 + size_t(n));
    size_t got = 0;
    if (internal::SeekFile(o->f, o->sent)) got = std::fread(body.data() + 12, 1, size_t(n), o->f);
    // Bytes up to the offered size must exist; a short read means the file shrank or failed, and
    // the transfer can't be completed.
    if (got < size_t(n)) {
      base::Logf("files: reading %s: %v", base::PathText(o->path), base::Error::FromErrno(errno ? errno : EIO, "reading"));
      Send(kCancel, IdByteBody(o->offer.id, kCantRead));
      Finish(o, "", "the file changed while sending");
      return std::nullopt;
    }
    o->sent = std::min(size, o->sent + uint64_t(n));
    return body;
  }
  // An empty file comes straight here. Without the sum nothing is sent, and the Poke in Hash
  // brings the pump back. DONE doesn't wait for the last ACKs.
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
  // State 2 is allowed because a repeated offer can be answered twice. After DONE an accept is
  // ignored, so it can't rewind the file.
  if (o->offer.id != id || (o->state != 1 && o->state != 2)) return;
  if (o->f == nullptr) o->f = internal::OpenFile(o->path, "rb");
  if (o->f == nullptr) {
    Send(kCancel, IdByteBody(id, kCantRead));
    Finish(o, "", "couldn't read it");
    return;
  }
  // Both counts move together, so nothing counts as in flight: an accept at 262144 makes that the
  // next chunk's offset. The clamp keeps an offset past the end from breaking size - sent.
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
  // Repeated or older counts are dropped, as are counts beyond what was sent, so acked only grows
  // here and never passes sent.
  if (o->offer.id != id || count <= o->acked || count > o->sent) return;
  o->acked = count;
  o->last_progress = Clock::now();
  if (o->report) o->report(Report{o->offer.name, o->offer.size, count, "", false, ""});
  Poke();
}

// Searches the whole queue, as the refused file need not be at the front.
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
    // The floor of a millisecond keeps the division sound; 50,000,000 bytes in 4 s give 12.5 MB/s.
    const double secs = std::max(0.001, std::chrono::duration<double>(Clock::now() - o->started).count());
    base::Logf("files: %s saved on %s as %s %s", Shown(o->offer.name), PeerName(), Shown(name),
               base::Sprintf("in %.1f s (%.1f MB/s)", secs, double(o->offer.size) / secs / 1e6));
    Finish(o, std::string(name), "");
  } else if (status == kDamaged && o->restarts == 0) {
    base::Logf("files: %s arrived damaged; sending it again", Shown(o->offer.name));
    // One restart only: from state 0 the file is offered again with the sum it has, and a second
    // damaged verdict ends it.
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

// An empty failed means success. Pass a shared_ptr of your own, not a reference into outgoing_, as
// the erase would change it before the report reads it. Hash calls this with mu_ held, so a report
// must not call Send(paths), which takes mu_ too.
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
