#pragma once
// The one file-transfer service of the process: it keeps the links that can
// carry files, picks the one every transfer uses (the file session), receives
// files from the phone with resume, carries out the phone's open-link and
// clipboard requests, and shows one notification per batch of received files.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/base/service.h"
#include "core/base/tasks.h"
#include "core/crypto/hash.h"
#include "features/files/messages.h"

namespace quillmere::files {

// What a link must serve to carry files.
class Link {
 public:
  virtual ~Link() = default;
  struct Peer {
    std::string name;    // to show
    std::string device;  // the paired device's id
  };
  virtual Peer FilePeer() const = 0;
  // Bytes the link still holds unsent, and whether it also carries the picture.
  virtual std::pair<int64_t, bool> FilePressure() const = 0;
  // Sends message n with the body.
  virtual base::Status SendFiles(uint8_t n, std::span<const uint8_t> body) = 0;
};

// The computer's actions the messages need.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void Notify(const std::string& title, const std::string& body, const std::vector<std::string>& paths) = 0;
  virtual base::Status OpenURL(const std::string& url) = 0;
  // done gets 0 done, 2 not set, 3 set but not pasted, once.
  virtual void SetClipboard(const Link& from, const std::string& text, bool paste,
                            std::function<void(uint8_t)> done) = 0;
};

struct Config {
  std::filesystem::path incoming;   // part files
  std::filesystem::path downloads;  // saved files
  std::shared_ptr<Desktop> desktop; // may be absent
  // The user's home, for the folder's name in notifications; may be empty.
  std::filesystem::path home;
  // A batch left incomplete is announced once untouched for idle, looked at
  // every wait.
  std::chrono::milliseconds batch_wait = std::chrono::seconds(121);
  std::chrono::milliseconds batch_idle = std::chrono::seconds(120);
  // An offer or a transfer without progress this long is offered again.
  std::chrono::milliseconds stall = std::chrono::seconds(20);
  // How soon a send that is paced or waits for the phone looks again, and
  // how often an idle one looks at all.
  std::chrono::milliseconds pump_again = std::chrono::milliseconds(10);
  std::chrono::milliseconds pump_idle = std::chrono::hours(1);
  // Receptions at once; more offers are refused until one ends.
  size_t max_receptions = 8;
  // Bytes of received chunks waiting to be written; past this the link's
  // reader waits for the disk, so a phone that ignores its window cannot
  // grow the queue without bound.
  size_t write_backlog = size_t(64) << 20;
  // Received chunks are gathered into one write and one ACK of this many
  // bytes; the chunk that completes a file goes at once, and a chunk waits
  // at most ack_delay, so a phone whose window is below ack_bytes still moves.
  size_t ack_bytes = 256 << 10;
  std::chrono::microseconds ack_delay = std::chrono::milliseconds(2);
  // The bytes free for the downloads folder (-1 when unknown).
  std::function<int64_t(const std::filesystem::path&)> free_bytes;
};

// What the caller of Send hears of each file: progress has neither done nor failed.
struct Report {
  std::string name;
  uint64_t size = 0;
  uint64_t acked = 0;
  std::string saved_as;
  bool done = false;
  std::string failed;
};

// The MIME type of a path by its extension; "application/octet-stream" when unknown.
std::string MimeOf(std::string_view path);

// Whether text is an http(s) link to open; the link trimmed.
std::optional<std::string> OpenableUrl(std::string_view text);

class Center {
 public:
  explicit Center(Config cfg);
  ~Center();
  Center(const Center&) = delete;
  Center& operator=(const Center&) = delete;

  void Linked(const std::shared_ptr<Link>& link);
  void Unlinked(const std::shared_ptr<Link>& link);
  // Message n (the record kind - 0x70) of the link. record, when given, is
  // the buffer that holds body: a chunk taken keeps it until it is written
  // instead of copying its data.
  void Received(const std::shared_ptr<Link>& link, uint8_t n, std::span<const uint8_t> body,
                base::Bytes* record = nullptr);

  // Queues the regular files among paths for the phone; the count queued and
  // the texts of the paths skipped. report is called under the centre's lock.
  std::pair<int, std::vector<std::string>> Send(const std::vector<std::filesystem::path>& paths,
                                                std::function<void(const Report&)> report);

  // The session's peer name and whether it takes files.
  std::pair<std::string, bool> Peer();
  std::pair<std::string, bool> PeerDevice();

  // Waits for the tasks that open and save receptions (tests).
  void Settle();

 private:
  // Gathered data: a chunk's in the record's buffer it came in, or small
  // chunks copied together into a buffer of their own.
  struct Piece {
    base::Bytes buffer;
    size_t at = 0, size = 0;
    bool copied = false;
    std::span<const uint8_t> data() const { return std::span<const uint8_t>(buffer).subspan(at, size); }
  };
  // A reception's file and hash belong to the disk work once it is made, so
  // its writes, verdict and removal keep their order.
  struct Incoming {
    Incoming() = default;
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
    ~Incoming() {
      if (f != nullptr) std::fclose(f);
    }
    Offer offer;
    std::string name;    // sanitised
    std::string shown;   // for the log
    std::filesystem::path part;
    std::string device;
    std::FILE* f = nullptr;
    crypto::Sha256Stream sum;
    bool ready = false;
    std::atomic<bool> dropped{false};  // its part file goes: later writes are skipped
    bool write_failed = false;         // disk work's own
    bool done = false;                 // its DONE came: out of the table, its writes still acknowledged
    uint64_t received = 0;  // written and hashed
    uint64_t queued = 0;    // taken from the link: received plus what waits for the disk
    std::vector<Piece> gathered;  // taken, not yet handed to the disk; the link's side
    size_t gathered_bytes = 0;
    std::chrono::steady_clock::time_point gathered_at;  // when the first of them came
    std::chrono::steady_clock::time_point started;
    uint64_t started_at = 0;
    std::shared_ptr<Link> link;
  };
  struct Batch {
    int count = 1;
    std::vector<std::string> saved;
    std::set<uint8_t> kinds;
    int failed = 0;
    std::string from;
    std::chrono::steady_clock::time_point touched;
  };

  struct Outgoing {
    Offer offer;
    std::filesystem::path path;
    std::FILE* f = nullptr;
    uint64_t sent = 0, acked = 0;
    std::optional<crypto::Digest256> sum;
    int state = 0;  // queued, offered, sending, DONE sent
    int restarts = 0;
    std::function<void(const Report&)> report;
    std::chrono::steady_clock::time_point started, offered_at, last_progress;
  };

  void Poke();
  bool Pump(std::unique_lock<std::mutex>& lock);
  void OfferFile(Outgoing& o);
  std::optional<base::Bytes> NextChunk(const std::shared_ptr<Outgoing>& o);
  std::shared_ptr<Outgoing> Queued(uint32_t id) const;
  void Finish(const std::shared_ptr<Outgoing>& o, const std::string& saved_as, const std::string& failed);
  void TakeAccept(uint32_t id, uint64_t offset);
  void TakeAck(uint32_t id, uint64_t count);
  void TakeReject(uint32_t id, uint8_t reason);
  void TakeSaved(uint32_t id, uint8_t status, std::string_view name);
  void Hash(std::vector<std::shared_ptr<Outgoing>> files);

  bool InFlight() const;
  void Adopt(const std::shared_ptr<Link>& link);
  void SessionGoes();
  std::string PeerName() const;
  void Send(uint8_t n, std::span<const uint8_t> body);

  void TakeOffer(const std::shared_ptr<Link>& link, const Offer& offer);
  void Open(std::shared_ptr<Incoming> in);
  // wake is set when the disk work must be woken once the lock is let go.
  void TakeChunk(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Link>& link, uint32_t id,
                 uint64_t offset, std::span<const uint8_t> data, base::Bytes* record, bool& wake);
  void TakeDone(uint32_t id, std::span<const uint8_t> digest);
  void Write(const std::shared_ptr<Incoming>& in, std::vector<Piece> pieces);
  // Queues the reception's gathered chunks as one write (under the lock).
  void Hand(const std::shared_ptr<Incoming>& in, bool* wake = nullptr);
  // Hands over what waited ack_delay and arms the timer for the rest (on the strand).
  void HandLate();
  void Verdict(const std::shared_ptr<Incoming>& in, const crypto::Digest256& digest);
  void Save(std::shared_ptr<Incoming> in, crypto::Digest256 digest);
  bool CancelReception(uint32_t id);
  void Drop(const std::shared_ptr<Incoming>& in);
  void RemovePart(const Incoming& in);

  std::string BatchKey(const std::string& device, uint32_t batch) const;
  Batch& BatchOf(const Incoming& in);
  void Ended(const Incoming& in, const std::string* saved_path);
  void Announce(const Batch& b);
  void OpenUrl(std::span<const uint8_t> body);
  void SetClipboard(const std::shared_ptr<Link>& link, std::span<const uint8_t> body);
  // The sending side's step, as the service's blocking work.
  void RunPump();
  // Announces the batches left untouched, as the service's blocking work;
  // ArmBatches (under the lock) has that happen once the wait has passed.
  void LookAtBatches();
  void ArmBatches();
  void CleanStale();
  // Queues fn as disk work (under the lock): the receptions' opening, chunk
  // writes, verdicts and removals, run one at a time in order on a task that
  // lasts while a reception exists or work waits. With wake, a waiting
  // worker is not woken here but wake is set, for the caller to wake it
  // after letting go of the lock: woken under it, it only waits for it.
  void Disk(std::function<void()> fn, bool* wake = nullptr);
  void DiskWorker();

  const Config cfg_;
  std::mutex mu_;
  bool quit_ = false;
  bool pumping_ = false;  // a pump step is queued
  std::deque<std::shared_ptr<Outgoing>> outgoing_;
  std::vector<std::shared_ptr<Link>> links_;
  std::set<Link*> hello_;
  std::shared_ptr<Link> session_;
  std::map<uint32_t, std::shared_ptr<Incoming>> incoming_;
  std::map<std::string, Batch> batches_;
  bool batch_timer_ = false;  // the batches are looked at again
  // Receptions whose chunks wait for the gather timer; held weakly, so a
  // reception that left closes its file once its writes are done.
  std::vector<std::weak_ptr<Incoming>> gathering_;
  std::deque<std::function<void()>> disk_;
  bool disk_running_ = false;
  bool disk_waits_ = false;  // the disk worker waits for work
  size_t backlog_ = 0;       // chunk bytes queued for the disk
  int backlog_waiters_ = 0;  // readers waiting for it to shrink
  std::condition_variable disk_cv_, backlog_cv_;
  Pacer pacer_;
  base::TaskGroup tasks_;
  base::Service service_;
  base::Timer pump_{service_}, batches_timer_{service_}, gather_{service_};
};

}  // namespace quillmere::files
