/*
 * Tests file transfer end to end: a host listens on loopback with the feature added, and a
 * scripted phone sends records and checks the answers, the files on disk and the desktop notices.
 * One fixture builds host, feature and paired phone for each test; derived fixtures only change
 * the settings through Tune or add the local send socket. Most tests play the phone's side of a
 * reception (offer, accept, chunks, done, saved), and the later ones let the computer send. The
 * host answers while the test thread waits, so state touched by both sits behind a mutex or in an
 * atomic.
 */
#include "features/files/feature.h"

#include <filesystem>
#include <regex>
#include <sstream>

#include <csignal>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/log_capture.h"
#include "core/base/path_text.h"
#include "core/crypto/hash.h"
#include "core/proc/local_socket.h"
#include "core/proc/local_testing.h"
#include "core/protocol/kinds.h"
#include "features/files/local.h"
#include "features/files/messages.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"

namespace quillmere::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint8_t kIn = protocol::kFilesFirst;  // FILES_IN + n
constexpr uint8_t kOut = protocol::kFilesOutFirst;

// Stands in for the desktop and remembers what the feature asked of it. Tests must hold mu while
// they read the vectors, because the host may still be adding to them.
class RecordingActions : public host::DesktopActions {
 public:
  // Succeeds whatever the URL, so a refusal that the phone sees was decided before this call, and
  // urls holds just the links that got through.
  base::Status OpenURL(const std::string& url) override {
    std::lock_guard lock(mu);
    urls.push_back(url);
    return base::Ok();
  }
  void SetClipboard(const host::Peer&, const std::string& text, bool, std::function<void(uint8_t)> done) override {
    {
      std::lock_guard lock(mu);
      clipboard = text;
    }
    // Called after the lock is released, so a callback that comes back to this object, or takes
    // long, can't block on mu.
    done(kDone);
  }
  void Notify(const std::string& title, const std::string& body, const std::vector<std::string>&) override {
    std::lock_guard lock(mu);
    notices.emplace_back(title, body);
    cv.notify_all();
  }
  // n is the total since the test began, not the number of new notices, so a notice that came
  // before the call counts. Returns false when the time runs out.
  bool WaitNotices(size_t n, base::Duration within) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, [&] { return notices.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> urls;
  std::string clipboard;
  std::vector<std::pair<std::string, std::string>> notices;
};

// Each test gets its own data folder, host and phone. The phone is already paired and has read the
// host's hello, so the next record a test waits for belongs to its own exchange.
class FilesFeatureTest : public ::testing::Test, protected host::DataFolder {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenData("qm-files"));
    host::Config cfg;
    cfg.name = "Studio PC";
    host_ = host::Host::NewOn(*store_, std::make_shared<host::screen::FakeScreen>(), cfg);
    files::Config fc;
    fc.incoming = dir_ / "Incoming";
    fc.downloads = dir_ / "Downloads" / "Quillmere";
    fc.home = dir_;
    fc.batch_wait = 60ms;  // shorter than idle: a batch lives past its first timer
    fc.batch_idle = 100ms;
    // Lets a test set the free space it wants through free_. It captures the fixture, so the
    // feature must not outlive it.
    fc.free_bytes = [this](const fs::path&) { return free_.load(); };
    // Runs after the defaults and before the feature gets its settings, so a derived fixture
    // overrides just what it names. The call sits in SetUp because a virtual call from the
    // constructor wouldn't reach the override.
    Tune(fc);
    actions_ = std::make_shared<RecordingActions>();
    feature_ = std::make_shared<files::Feature>(fc, actions_);
    host_->AddFeature(feature_);
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
    phone_ = host::PairedPhone(*store_, host_->ListeningPort(), 3);
    ASSERT_TRUE(phone_);
    // The host's hello shows that the feature has heard of the link; only then does a test start.
    ASSERT_TRUE(phone_->NextOf(kOut + files::kFilesHello));
  }
  virtual void Tune(files::Config&) {}
  // The phone leaves first, then the host stops, and the fixture's own reference keeps the feature
  // alive until the host is gone.
  void TearDown() override {
    phone_.reset();
    host_.reset();
    feature_.reset();
  }

  // A record that never came gives nullopt, so one ASSERT_TRUE on the result also catches a
  // timeout.
  static std::optional<files::IdValue> IdValueOf(const std::optional<wire::Opened>& r) {
    if (!r) return std::nullopt;
    return files::ReadIdOffset(r->payload());
  }
  // This name hides the type Offer inside the fixture, which is why the type is written
  // files::Offer here and in the tests.
  void Offer(host::Phone& p, const files::Offer& o) { p.Send(kIn + files::kOffer, o.Encode()); }
  // Sends data from offset in chunks, each acknowledged.
  void Chunks(host::Phone& p, uint32_t id, const std::string& data, size_t from, size_t to) {
    // Works only where 1000 bytes are acknowledged without more following. With an ack_bytes of
    // 3000 and a delay of an hour the first wait would find no ACK, so the gather tests use Send
    // instead. The last chunk may be shorter: from 3000 to 4200 the sizes are 1000 and 200.
    for (size_t at = from; at < to; at += 1000) {
      base::Bytes body = files::IdOffset(id, at);
      const size_t n = std::min<size_t>(1000, to - at);
      body.insert(body.end(), data.begin() + long(at), data.begin() + long(at + n));
      p.Send(kIn + files::kChunk, body);
      auto ack = IdValueOf(p.NextOf(kOut + files::kAck));
      ASSERT_TRUE(ack);
      ASSERT_EQ(ack->value, at + n);
    }
  }
  // The body is the 4-byte id followed by the 32-byte SHA-256 of the whole file, 36 bytes in all,
  // also when only a part was sent on this link.
  void Done(host::Phone& p, uint32_t id, const crypto::Digest256& digest) {
    base::Bytes body(4);
    base::PutU32(body.data(), id);
    body.insert(body.end(), digest.begin(), digest.end());
    p.Send(kIn + files::kDone, body);
  }
  // The payload is the id in bytes 0 to 3, the status in byte 4 and the name from byte 5 on. When
  // no record comes, name is left as it was.
  std::optional<files::IdByte> Saved(host::Phone& p, std::string* name) {
    auto r = p.NextOf(kOut + files::kSaved, 5s);
    if (!r) return std::nullopt;
    *name = std::string(base::AsText(r->payload().subspan(5)));
    return files::ReadIdByte(r->payload());
  }
  std::vector<std::string> Entries(const fs::path& d) {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code a folder that doesn't exist gives an empty list instead of throwing, so a
    // check for no entries also holds when the folder was never made.
    for (auto& e : fs::directory_iterator(d, ec)) out.push_back(base::PathText(e.path().filename()));
    return out;
  }

  // Starts at 1 TiB, so that space matters only to a test that lowers it. Atomic because the host
  // reads it while the test sets it.
  std::atomic<int64_t> free_{int64_t(1) << 40};
  std::unique_ptr<host::Host> host_;
  std::shared_ptr<RecordingActions> actions_;
  std::shared_ptr<files::Feature> feature_;
  std::unique_ptr<host::Phone> phone_;
};

// The bytes repeat every 251 places (7, 138, 18, ...). As 251 is prime and divides none of the
// chunk sizes used here, a chunk written in its neighbour's place changes the content and fails
// the comparison.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7) % 251);
  return s;
}

TEST_F(FilesFeatureTest, AFileCutHalfwayResumesOnTheNextLinkAndIsSaved) {
  const std::string data = Content(10'000);
  // The offered name carries a path that climbs out of the folder; only its last part, photo.jpg,
  // may be used, which the saved name and the final location both check.
  files::Offer o{77, data.size(), files::KindOf("image/jpeg"), 5, 0, 1, "../holiday/photo.jpg", "image/jpeg"};
  Offer(*phone_, o);
  auto accept = IdValueOf(phone_->NextOf(kOut + files::kAccept));
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->id, 77u);
  EXPECT_EQ(accept->value, 0u);
  Chunks(*phone_, 77, data, 0, 6000);
  // The part file's name holds only safe characters of the device id.
  auto parts = Entries(dir_ / "Incoming");
  // Two entries for one reception: the part file and the .json beside it. The id 77 is 4d in
  // hexadecimal, which is the end of the expected name.
  ASSERT_EQ(parts.size(), 2u);
  for (const auto& e : parts) EXPECT_TRUE(std::regex_match(e, std::regex("[0-9A-Za-z_-]{1,12}-4d\\.part(\\.json)?"))) << e;

  // The link is cut; the same phone comes back and offers the file again.
  const base::Bytes key = phone_->key;
  // The key is copied first because it belongs to the phone object; dropping that object ends the
  // link, and the same key lets the device come back as a known one.
  phone_.reset();
  auto again = host::KnownPhone(host_->ListeningPort(), 3, key);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->NextOf(kOut + files::kFilesHello));
  Offer(*again, o);
  accept = IdValueOf(again->NextOf(kOut + files::kAccept));
  ASSERT_TRUE(accept);
  // Six chunks of 1000 were acknowledged before the cut, so the host asks for the rest from 6000.
  EXPECT_EQ(accept->value, 6000u);
  // A chunk at a wrong offset is dropped unanswered; the right one goes on.
  base::Bytes stray = files::IdOffset(77, 10);
  stray.push_back('x');
  again->Send(kIn + files::kChunk, stray);
  // The next ACK must read 7000, so an answer to the stray byte would be read first and fail here.
  Chunks(*again, 77, data, 6000, data.size());
  Done(*again, 77, crypto::Sha256({base::AsBytes(data)}));
  std::string name;
  auto saved = Saved(*again, &name);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value, files::kSavedOk);
  EXPECT_EQ(name, "photo.jpg");
  EXPECT_EQ(*base::ReadFile(dir_ / "Downloads" / "Quillmere" / "photo.jpg"), data);
  EXPECT_TRUE(Entries(dir_ / "Incoming").empty());
  ASSERT_TRUE(actions_->WaitNotices(1, 5s));
  std::lock_guard lock(actions_->mu);
  EXPECT_EQ(actions_->notices[0].first.rfind("Photo from ", 0), 0u) << actions_->notices[0].first;
  EXPECT_EQ(actions_->notices[0].second, "photo.jpg \u00B7 in Downloads \u203A Quillmere");
}

// A user whose name isn't ASCII: the downloads folder lies in their home, a
// file whose name isn't ASCII either lands there under its own name, and the
// notice shows the folder from the home.
class FilesNamedHomeTest : public FilesFeatureTest {
 protected:
  void Tune(files::Config& fc) override {
    // PathFromText is needed because on Windows fs::path reads a narrow string in the system's
    // code page, which would garble a name like this one.
    fc.home = dir_ / base::PathFromText("J\u00fcrgen \u5c71\u7530");
    fc.downloads = fc.home / "Downloads" / "Quillmere";
  }
};

TEST_F(FilesNamedHomeTest, AFileLandsInTheDownloadsOfAHomeNamedInAnyLanguage) {
  const std::string data = Content(3'000), name = "\u30d5\u30a1\u30a4\u30eb.txt";
  Offer(*phone_, {78, data.size(), files::KindOf("text/plain"), 6, 0, 1, name, "text/plain"});
  ASSERT_TRUE(IdValueOf(phone_->NextOf(kOut + files::kAccept)));
  Chunks(*phone_, 78, data, 0, data.size());
  Done(*phone_, 78, crypto::Sha256({base::AsBytes(data)}));
  std::string saved_as;
  const auto saved = Saved(*phone_, &saved_as);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value, files::kSavedOk);
  EXPECT_EQ(saved_as, name);
  const fs::path home = dir_ / base::PathFromText("J\u00fcrgen \u5c71\u7530");
  // A missing file turns into an empty text, which differs from the 3000 bytes expected, so the
  // check fails without touching an absent value.
  EXPECT_EQ(base::ReadFile(home / "Downloads" / "Quillmere" / base::PathFromText(name)).value_or(""), data);
  ASSERT_TRUE(actions_->WaitNotices(1, 5s));
  std::lock_guard lock(actions_->mu);
  EXPECT_EQ(actions_->notices[0].second, name + " \u00B7 in Downloads \u203A Quillmere");
}

// A phone that sends the whole file and its DONE without waiting: every
// chunk lands in order, the last ACK counts them all, and the verdict comes
// after the last write.
TEST_F(FilesFeatureTest, ChunksSentWithoutWaitingAreAllWrittenBeforeTheVerdict) {
  // 400,000 bytes divide evenly into 100 chunks of 4000, so the loop below can take at + 4000
  // without a bound on the last chunk.
  const std::string data = Content(400'000);
  Offer(*phone_, {31, data.size(), 0, 1, 0, 1, "burst.bin", "application/octet-stream"});
  ASSERT_TRUE(phone_->NextOf(kOut + files::kAccept));
  for (size_t at = 0; at < data.size(); at += 4000) {
    base::Bytes body = files::IdOffset(31, at);
    body.insert(body.end(), data.begin() + long(at), data.begin() + long(at + 4000));
    phone_->Send(kIn + files::kChunk, body);
  }
  Done(*phone_, 31, crypto::Sha256({base::AsBytes(data)}));
  uint64_t last = 0;
  std::optional<wire::Opened> r;
  // Reads until SAVED, or until 5 seconds pass in silence, which leaves r empty for the check
  // below. There may be fewer ACKs than chunks, but each must count more than the one before, and
  // the last one ahead of the verdict must reach 400,000.
  while ((r = phone_->Next(5s)) && r->kind != kOut + files::kSaved) {
    if (r->kind != kOut + files::kAck) continue;
    const uint64_t count = IdValueOf(r)->value;
    EXPECT_GT(count, last);
    last = count;
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(last, data.size());
  EXPECT_EQ(r->payload()[4], files::kSavedOk);
  EXPECT_EQ(*base::ReadFile(dir_ / "Downloads" / "Quillmere" / "burst.bin"), data);
}

// Chunks gathered toward one write and one ACK: no timer fires within the
// test, so each ACK seen comes from the byte count or the file's end, and a
// cut keeps the chunks that still waited.
class FilesGatherTest : public FilesFeatureTest {
 protected:
  // An hour is far longer than the test, which rules out the timer as the cause of an ACK.
  void Tune(files::Config& fc) override {
    fc.ack_bytes = 3000;
    fc.ack_delay = std::chrono::hours(1);
  }
  // Sends one chunk and doesn't wait, since a single chunk may not bring an ACK here.
  void Send(host::Phone& p, uint32_t id, const std::string& data, size_t at, size_t n) {
    base::Bytes body = files::IdOffset(id, at);
    body.insert(body.end(), data.begin() + long(at), data.begin() + long(at + n));
    p.Send(kIn + files::kChunk, body);
  }
};

TEST_F(FilesGatherTest, AcksComeByTheByteCountOrTheFileEndAndACutKeepsWhatWaited) {
  const std::string data = Content(4200);
  const files::Offer o{9, data.size(), 0, 2, 0, 1, "gathered.bin", "application/octet-stream"};
  Offer(*phone_, o);
  ASSERT_TRUE(phone_->NextOf(kOut + files::kAccept));
  // Seven chunks of 500: the sixth brings the gather to 3000 and causes the one ACK, while the
  // seventh starts a new gather that nothing completes before the cut.
  for (size_t at = 0; at < 3500; at += 500) Send(*phone_, 9, data, at, 500);
  auto ack = IdValueOf(phone_->NextOf(kOut + files::kAck));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->value, 3000u);  // the first ACK covers the first 3000 bytes; 500 still wait

  const base::Bytes key = phone_->key;
  phone_.reset();
  auto again = host::KnownPhone(host_->ListeningPort(), 3, key);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->NextOf(kOut + files::kFilesHello));
  Offer(*again, o);
  auto accept = IdValueOf(again->NextOf(kOut + files::kAccept));
  ASSERT_TRUE(accept);
  // 3000 bytes already acknowledged plus the 500 that waited: the end of the link wrote them, so
  // the phone needn't send them again.
  EXPECT_EQ(accept->value, 3500u);
  // 700 bytes, far below the count: the file's end is acknowledged at once.
  Send(*again, 9, data, 3500, 700);
  ack = IdValueOf(again->NextOf(kOut + files::kAck));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->value, data.size());
  Done(*again, 9, crypto::Sha256({base::AsBytes(data)}));
  std::string name;
  auto saved = Saved(*again, &name);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value, files::kSavedOk);
  EXPECT_EQ(*base::ReadFile(dir_ / "Downloads" / "Quillmere" / "gathered.bin"), data);
}

// A phone whose window is below the byte count still moves: what waited the
// delay is written and acknowledged, gather after gather.
class FilesDelayTest : public FilesGatherTest {
 protected:
  void Tune(files::Config& fc) override {
    // 1 MiB is more than the whole file, so the byte count can't cause an ACK and only the delay
    // is left.
    fc.ack_bytes = 1 << 20;
    fc.ack_delay = std::chrono::milliseconds(20);
  }
};

TEST_F(FilesDelayTest, WhatWaitedTheDelayIsAcknowledgedGatherAfterGather) {
  const std::string data = Content(4200);
  Offer(*phone_, {11, data.size(), 0, 4, 0, 1, "slow.bin", "application/octet-stream"});
  ASSERT_TRUE(phone_->NextOf(kOut + files::kAccept));
  // Stops at 3000 of 4200 bytes, so that the file's end never causes an ACK either. Each of the
  // six rounds waits for its own, which shows that the delay starts afresh for every gather.
  for (size_t at = 0; at < 3000; at += 500) {
    Send(*phone_, 11, data, at, 500);
    auto ack = IdValueOf(phone_->NextOf(kOut + files::kAck));
    ASSERT_TRUE(ack) << "after " << at;
    EXPECT_EQ(ack->value, at + 500);
  }
}

// A DONE that comes while chunks still wait: they are written before the
// verdict, which counts them.
TEST_F(FilesGatherTest, ADoneWritesTheChunksThatWaitBeforeItsVerdict) {
  base::LogCapture log;
  const std::string data = Content(2000);
  Offer(*phone_, {10, data.size(), 0, 3, 0, 1, "early.bin", "application/octet-stream"});
  ASSERT_TRUE(phone_->NextOf(kOut + files::kAccept));
  // 1500 bytes are below both the count of 3000 and the file's 2000, so they are still waiting
  // when DONE arrives.
  Send(*phone_, 10, data, 0, 1500);
  // The digest is that of all 2000 bytes, so the verdict must be damaged. The 1500 in the log line
  // is what shows that the waiting chunk was counted first.
  Done(*phone_, 10, crypto::Sha256({base::AsBytes(data)}));
  std::string name;
  auto saved = Saved(*phone_, &name);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value, files::kDamaged);
  EXPECT_TRUE(log.Has("files: early.bin arrived damaged (1500 of 2000 bytes, hash wrong)"));
}

// Large chunks are written from their records' own buffers and small ones
// copied together; mixed in one gather and across gathers, every byte lands
// in order and each ACK counts the gathers written.
class FilesKeptChunksTest : public FilesGatherTest {
 protected:
  void Tune(files::Config& fc) override {
    fc.ack_bytes = 48 << 10;
    fc.ack_delay = std::chrono::hours(1);
  }
};

TEST_F(FilesKeptChunksTest, LargeAndSmallChunksMixedLandInOrder) {
  // The sizes mix chunks of a few bytes with large ones, put 16'384 and 16'383 on either side of
  // 16 KiB, and include one that exceeds a whole gather by itself.
  const std::vector<size_t> sizes = {20'000, 100, 1, 17'000, 16'384, 5, 40'000, 3, 16'383, 70'000, 9};
  size_t total = 0;
  for (size_t n : sizes) total += n;
  const std::string data = Content(total);
  Offer(*phone_, {12, data.size(), 0, 5, 0, 1, "mixed.bin", "application/octet-stream"});
  ASSERT_TRUE(phone_->NextOf(kOut + files::kAccept));
  std::vector<uint64_t> want;  // where each gather of ack_bytes or the file's end is acknowledged
  size_t at = 0, gathered = 0;
  for (size_t n : sizes) {
    Send(*phone_, 12, data, at, n);
    at += n;
    gathered += n;
    // Follows the host's rule with a limit of 49,152 bytes. The first five chunks add up to
    // 53,485, the next four add 56,391 to reach 109,876, the chunk of 70,000 is a gather of its
    // own up to 179,876, and the last 9 bytes end the file at 179,885: four ACKs.
    if (gathered >= (48u << 10) || at == total) {
      want.push_back(at);
      gathered = 0;
    }
  }
  for (uint64_t w : want) {
    auto ack = IdValueOf(phone_->NextOf(kOut + files::kAck));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->value, w);
  }
  Done(*phone_, 12, crypto::Sha256({base::AsBytes(data)}));
  std::string name;
  auto saved = Saved(*phone_, &name);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value, files::kSavedOk);
  EXPECT_EQ(*base::ReadFile(dir_ / "Downloads" / "Quillmere" / "mixed.bin"), data);
}

#ifndef _WIN32
// A chunk the disk refuses cancels the reception and keeps no part file
// (a file-size limit makes the disk refuse; Windows has none to set).
TEST_F(FilesFeatureTest, AFailedWriteCancelsAndKeepsNothing) {
  // Files may grow to 64 KiB only: the part file's writes past that fail.
  struct FileLimit {
    // The limit holds for the whole process, so it reaches the host's writes too. SIGXFSZ has to
    // be ignored, or a write past the limit would kill the process instead of returning an error.
    // Only the soft limit is lowered, so the old value can be set again without special rights.
    FileLimit() {
      ::getrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit small = old;
      small.rlim_cur = 64 << 10;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // Runs also when an ASSERT leaves the test early, so later tests in the process don't inherit
    // the limit.
    ~FileLimit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, SIG_DFL);
    }
    rlimit old{};
  } limit;
  const std::string data = Content(200'000);
  Offer(*phone_, {32, data.size(), 0, 1, 0, 1, "huge.bin", "application/octet-stream"});
  ASSERT_TRUE(phone_->NextOf(kOut + files::kAccept));
  // Ten chunks of 20,000 go out without waiting, so some are still on their way when the write
  // past 65,536 bytes fails.
  for (size_t at = 0; at < data.size(); at += 20'000) {
    base::Bytes body = files::IdOffset(32, at);
    body.insert(body.end(), data.begin() + long(at), data.begin() + long(at + 20'000));
    phone_->Send(kIn + files::kChunk, body);
  }
  auto cancel = phone_->NextOf(kOut + files::kCancel, 5s);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(files::ReadIdByte(cancel->payload())->value, files::kCantWrite);
  EXPECT_TRUE(Entries(dir_ / "Incoming").empty());
  EXPECT_TRUE(Entries(dir_ / "Downloads" / "Quillmere").empty());
}
#endif

TEST_F(FilesFeatureTest, AWrongHashKeepsNothing) {
  const std::string data = Content(3000);
  Offer(*phone_, {9, data.size(), 0, 1, 0, 1, "report.pdf", "application/pdf"});
  ASSERT_TRUE(phone_->NextOf(kOut + files::kAccept));
  Chunks(*phone_, 9, data, 0, data.size());
  crypto::Digest256 wrong = crypto::Sha256({base::AsBytes(data)});
  // One flipped bit in an otherwise right digest: all 3000 bytes did arrive, so the hash alone
  // decides the verdict.
  wrong[0] ^= 1;
  Done(*phone_, 9, wrong);
  std::string name;
  auto saved = Saved(*phone_, &name);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value, files::kDamaged);
  EXPECT_EQ(name, "report.pdf");
  EXPECT_TRUE(Entries(dir_ / "Incoming").empty());
  EXPECT_TRUE(Entries(dir_ / "Downloads" / "Quillmere").empty());
}

TEST_F(FilesFeatureTest, OffersTooBigOrWithoutRoomAreRefusedBeforeWriting) {
  // The order matters: the accepted case is last, because the refused ones check that Incoming is
  // empty and the check after the loop needs its reception still open. The full disk has
  // 200,000,999 bytes free, one less than the file's 1000 plus the 200,000,000 that must stay
  // free.
  struct {
    const char* what;
    uint64_t size;
    int64_t free;
    uint8_t reason;  // 0: accepted
  } cases[] = {
      {"over 4 GiB", 4294967297ull, int64_t(1) << 40, files::kTooBig},
      {"a full disk", 1000, 200'000'999, files::kNoSpace},
      {"exactly 4 GiB", 4294967296ull, int64_t(1) << 40, 0},
  };
  uint32_t id = 100;
  for (const auto& c : cases) {
    free_ = c.free;
    // The id also serves as the batch number, so each offer is a batch of one file.
    Offer(*phone_, {++id, c.size, 0, id, 0, 1, "big.bin", ""});
    auto r = phone_->NextOf(c.reason ? kOut + files::kReject : kOut + files::kAccept);
    ASSERT_TRUE(r) << c.what;
    if (c.reason) {
      EXPECT_EQ(files::ReadIdByte(r->payload())->value, c.reason) << c.what;
      EXPECT_TRUE(Entries(dir_ / "Incoming").empty()) << c.what;
    }
  }
  // The 4 GiB reception holds its bytes: a second file that would fit alone doesn't.
  free_ = 4294967296ll + 200'000'000 + 500;
  // Of the 4,494,967,796 bytes free, the open reception claims 4,294,967,296. That leaves
  // 200,000,500, and another 1000 would go below the 200,000,000 to be kept.
  Offer(*phone_, {++id, 1000, 0, id, 0, 1, "small.bin", ""});
  auto r = phone_->NextOf(kOut + files::kReject);
  ASSERT_TRUE(r);
  EXPECT_EQ(files::ReadIdByte(r->payload())->value, files::kNoSpace);
}

TEST_F(FilesFeatureTest, ABatchWhoseOtherFilesNeverStartIsStillAnnounced) {
  const std::string data = Content(500);
  // The offer announces three files in batch 42 and the other two never come, so the notice can't
  // depend on the batch being complete.
  Offer(*phone_, {1, data.size(), 0, 42, 0, 3, "a.txt", "text/plain"});
  ASSERT_TRUE(phone_->NextOf(kOut + files::kAccept));
  Chunks(*phone_, 1, data, 0, data.size());
  Done(*phone_, 1, crypto::Sha256({base::AsBytes(data)}));
  std::string name;
  ASSERT_TRUE(Saved(*phone_, &name));
  // The first timer may find the batch touched too lately; a later one announces it.
  ASSERT_TRUE(actions_->WaitNotices(1, 5s));
  std::lock_guard lock(actions_->mu);
  EXPECT_EQ(actions_->notices[0].first.rfind("File from ", 0), 0u);
}

TEST_F(FilesFeatureTest, LinksAndClipboardRequests) {
  phone_->Send(kIn + files::kOpenUrl, "ftp://example.com/x");
  auto r = phone_->NextOf(kOut + files::kResult);
  ASSERT_TRUE(r);
  // Byte 0 of a RESULT names the request it answers and byte 1 is the status, 0 for success. A
  // link that is neither http nor https gets 1 here.
  EXPECT_EQ(r->payload()[1], 1);
  phone_->Send(kIn + files::kOpenUrl, "  https://example.com/a  ");
  r = phone_->NextOf(kOut + files::kResult);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload()[1], 0);
  // Byte 0 is set apart from the text, which leaves 1,000,001 bytes. They are refused with status
  // 2 and the clipboard is never set.
  std::string big(1'000'002, 'x');
  big[0] = 0;
  phone_->Send(kIn + files::kSetClipboard, big);
  r = phone_->NextOf(kOut + files::kResult);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload()[0], files::kResultClipboard);
  EXPECT_EQ(r->payload()[1], 2);
  std::lock_guard lock(actions_->mu);
  // Only the second link reached the desktop, and without the spaces around it.
  EXPECT_EQ(actions_->urls, std::vector<std::string>{"https://example.com/a"});
  EXPECT_TRUE(actions_->clipboard.empty());
}

TEST_F(FilesFeatureTest, TheComputerSendsAFileThatResumesAfterACut) {
  const std::string data = Content(600'000);
  const fs::path path = dir_ / "out" / "notes.txt";
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0644));
  // Guards reports, which the callback fills while the test thread polls it.
  std::mutex mu;
  std::vector<files::Report> reports;
  // Paths are judged one by one: the folder and the missing file come back with a reason each, and
  // the good file is still queued.
  auto [queued, skipped] = feature_->center().Send(
      {path, dir_ / "out", dir_ / "missing"}, [&](const files::Report& r) {
        std::lock_guard lock(mu);
        reports.push_back(r);
      });
  EXPECT_EQ(queued, 1);
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0], "out (only files can be sent, not folders)");
  EXPECT_NE(skipped[1].find("missing ("), std::string::npos);

  // Nothing goes before the phone says it takes files.
  phone_->Send(kIn + files::kFilesHello, "\x01");
  auto offer_rec = phone_->NextOf(kOut + files::kOffer);
  ASSERT_TRUE(offer_rec);
  auto offer = files::ParseOffer(offer_rec->payload());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->name, "notes.txt");
  EXPECT_EQ(offer->mime, "text/plain");
  EXPECT_EQ(offer->size, data.size());
  EXPECT_NE(offer->id, 0u);
  phone_->Send(kIn + files::kAccept, files::IdOffset(offer->id, 0));
  auto first = phone_->NextOf(kOut + files::kChunk);
  ASSERT_TRUE(first);
  // A chunk's payload starts with 12 bytes, the id (4) and the offset (8); the rest is file data.
  const uint64_t held = first->payload().size() - 12;
  ASSERT_EQ(files::ReadIdOffset(first->payload())->value, 0u);
  std::string got(base::AsText(first->payload().subspan(12)));

  // The link is cut after one chunk; the phone comes back holding it.
  const base::Bytes key = phone_->key;
  phone_.reset();
  auto again = host::KnownPhone(host_->ListeningPort(), 3, key);
  ASSERT_TRUE(again);
  again->Send(kIn + files::kFilesHello, "\x01");
  offer_rec = again->NextOf(kOut + files::kOffer);
  ASSERT_TRUE(offer_rec);
  // The id stays the same across links, which lets the phone match the offer to the bytes it
  // already holds.
  EXPECT_EQ(files::ParseOffer(offer_rec->payload())->id, offer->id);
  again->Send(kIn + files::kAccept, files::IdOffset(offer->id, held));
  // got already holds the chunk from the first link, so requiring each offset to equal its size
  // shows that nothing is sent twice or left out. Every ACK gives the total held, not the size of
  // the last chunk. Records of other kinds are skipped, and 5 seconds of silence fail the test.
  for (;;) {
    auto r = again->Next(5s);
    ASSERT_TRUE(r);
    if (r->kind == kOut + files::kChunk) {
      ASSERT_EQ(files::ReadIdOffset(r->payload())->value, got.size());
      got += base::AsText(r->payload().subspan(12));
      again->Send(kIn + files::kAck, files::IdOffset(offer->id, got.size()));
      continue;
    }
    if (r->kind != kOut + files::kDone) continue;
    const auto sum = crypto::Sha256({base::AsBytes(data)});
    ASSERT_EQ(r->payload().size(), 36u);
    EXPECT_TRUE(std::equal(sum.begin(), sum.end(), r->payload().begin() + 4));
    break;
  }
  EXPECT_EQ(got, data);
  again->Send(kIn + files::kSaved, files::IdByteBody(offer->id, files::kSavedOk, "notes.txt"));
  const auto until = base::Clock::now() + 5s;
  // The lock is held only inside the inner block, so the callback can take mu between two looks.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!reports.empty() && reports.back().done) break;
    }
    ASSERT_LT(base::Clock::now(), until);
    std::this_thread::yield();
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(reports.back().saved_as, "notes.txt");
  EXPECT_EQ(reports.back().acked, data.size());
}


// Output written on one thread and read on another.
class SharedOut : public std::streambuf {
 public:
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Searches the whole text at every write, so it finds a part that was written before the call or
  // spread over several writes.
  bool WaitFor(std::string_view part, base::Duration within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return text_.find(part) != std::string::npos; });
  }

 protected:
  // No buffer is ever set up, so every single character put into the stream arrives here and goes
  // through xsputn to be stored under the lock.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, size_t(n));
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Files handed to the centre through the `send` command's socket.
class SendSocketTest : public FilesFeatureTest {
 protected:
  void SetUp() override {
    FilesFeatureTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so without this
    // check the lines below would use a feature that may not exist.
    if (HasFatalFailure()) return;
    if (std::string lacking = proc::local::Lacking(base::PathText(dir_ / "probe")); !lacking.empty()) GTEST_SKIP() << lacking;
    auto server = files::ServeLocal(feature_->center(), dir_ / files::kSendSocket);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // The server works on the feature's centre by reference, so it has to go before the base class
    // releases the feature.
    server_.reset();
    FilesFeatureTest::TearDown();
  }
  fs::path Write(const std::string& name, const std::string& data) {
    const fs::path path = dir_ / "out" / base::PathFromText(name);
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(base::WriteFileAtomic(path, data, 0644));
    return path;
  }
  // The phone's side until done() holds: offers accepted from 0 unless their
  // name is refused, chunks acknowledged, files saved under their names.
  using Saved = std::map<std::string, std::string>;
  // Returns what was saved when done() holds or 20 seconds have passed, so the caller has to check
  // the result. The short wait for each record lets done() be asked again while the link is quiet.
  Saved Receive(const std::set<std::string>& refused, const std::function<bool(const Saved&)>& done) {
    // Both are keyed by id, because chunks and DONE carry the id but not the name.
    std::map<uint32_t, std::string> names, got;
    Saved saved;
    const auto until = base::Clock::now() + 20s;
    while (!done(saved) && base::Clock::now() < until) {
      auto r = phone_->Next(100ms);
      if (!r) continue;
      if (r->kind == kOut + files::kOffer) {
        auto offer = files::ParseOffer(r->payload());
        if (!offer) continue;
        names[offer->id] = offer->name;
        if (refused.count(offer->name)) {
          phone_->Send(kIn + files::kReject, files::IdByteBody(offer->id, files::kDeclined));
        } else {
          phone_->Send(kIn + files::kAccept, files::IdOffset(offer->id, 0));
        }
      } else if (r->kind == kOut + files::kChunk) {
        const uint32_t id = files::ReadIdOffset(r->payload())->id;
        got[id] += base::AsText(r->payload().subspan(12));
        phone_->Send(kIn + files::kAck, files::IdOffset(id, got[id].size()));
      } else if (r->kind == kOut + files::kDone) {
        const uint32_t id = base::GetU32(r->payload().data());
        saved[names[id]] = got[id];
        phone_->Send(kIn + files::kSaved, files::IdByteBody(id, files::kSavedOk, names[id]));
      }
    }
    return saved;
  }

  std::unique_ptr<files::LocalServer> server_;
};

TEST_F(SendSocketTest, TheCommandWaitsForThePhoneAndTellsHowEachFileWent) {
  const std::string big = Content(1'500'000);
  const std::vector<std::string> paths = {base::PathText(Write("a.txt", "alpha")), base::PathText(Write("b.txt", "beta")),
                                          base::PathText(Write("c.bin", big))};
  SharedOut shared;
  std::ostream out(&shared);
  // A plain stream will do, as it is read only after the command's thread has been joined; the
  // same goes for result.
  std::ostringstream err;
  std::atomic<bool> ended{false};
  base::Status result;
  std::thread command([&] {
    result = files::SendLocal(dir_, paths, out, err);
    ended = true;
  });
  // The phone hasn't said hello yet, so this line shows that the files are queued and waiting
  // before the link can take them.
  ASSERT_TRUE(shared.WaitFor("3 file(s) wait for your phone: they go as soon as it links (Ctrl+C leaves them waiting).\n",
                             5s))
      << shared.Text();
  phone_->Send(kIn + files::kFilesHello, "\x01");
  auto saved = Receive({"b.txt"}, [&](const Saved&) { return ended.load(); });
  command.join();
  // One refused file makes the whole command fail, though the other two were delivered.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "1 file(s) not sent");
  EXPECT_EQ(saved["a.txt"], "alpha");
  EXPECT_EQ(saved["c.bin"], big);
  EXPECT_EQ(saved.count("b.txt"), 0u);
  const std::string text = shared.Text();
  EXPECT_NE(text.find("  a.txt (5 bytes): saved on the phone as a.txt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  c.bin (1.5 MB): saved on the phone as c.bin\n"), std::string::npos) << text;
  // Why a file isn't sent goes to standard error, the progress to standard output.
  EXPECT_EQ(text.find("not sent"), std::string::npos) << text;
  const std::string reasons = err.str();
  ASSERT_TRUE(reasons.starts_with("  b.txt: not sent, ")) << reasons;
  EXPECT_TRUE(reasons.ends_with(" refused it: declined\n")) << reasons;
  // The first progress line shows at once, the next not within 3 s.
  const std::regex progress("  c\\.bin: [0-9]+%\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), progress), std::sregex_iterator()), 1)
      << text;
}

TEST_F(SendSocketTest, FilesStayQueuedWhenTheCommandGoesAway) {
  const std::string request =
      base::WriteJson({{"paths", {base::PathText(Write("one.txt", "1")), base::PathText(Write("two.txt", "22"))}}}) + "\n";
  {
    // The connection lives only in this block. Its end closes the socket, as when the command is
    // stopped, after the first answer has confirmed that both files are queued.
    auto conn = proc::local::Dial(base::PathText(dir_ / files::kSendSocket), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write(request, std::nullopt));
    char buf[512];
    auto n = conn->Read(buf, sizeof buf, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(n);
    const std::string first(buf, *n);
    EXPECT_EQ(first.substr(0, 12), "{\"queued\":2,") << first;
    EXPECT_EQ(first.find("takes"), std::string::npos) << first;
  }
  phone_->Send(kIn + files::kFilesHello, "\x01");
  // Should a file be missing, Receive gives up after 20 seconds and the comparison shows which
  // one.
  EXPECT_EQ(Receive({}, [](const Saved& saved) { return saved.size() == 2; }),
            (Saved{{"one.txt", "1"}, {"two.txt", "22"}}));
}

}  // namespace
}  // namespace quillmere::files
