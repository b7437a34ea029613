// A phone sends a 1 GiB file to the host over the sealed link on loopback:
// the throughput beside a plain stream of sealed records of the same size in
// the same run, the memory the process grew by meanwhile, and a second
// transfer cut at a random offset whose resume sends only the rest.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/base/bytes.h"
#include "core/crypto/hash.h"
#include "core/protocol/kinds.h"
#include "features/files/feature.h"
#include "features/files/messages.h"
#include "host/host.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"

namespace quillmere::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kSize = uint64_t(1) << 30;
constexpr size_t kChunk = 64 << 10;
// Bytes the phone lets go unacknowledged.
constexpr uint64_t kWindow = 32 << 20;
constexpr uint8_t kIn = protocol::kFilesFirst;
constexpr uint8_t kOut = protocol::kFilesOutFirst;
constexpr uint8_t kIgnored = protocol::kFilesFirst + 12;  // a file message without meaning: opened, then dropped

// The process's resident memory now and at its peak, in bytes.
std::pair<double, double> Resident() {
  std::ifstream status("/proc/self/status");
  double rss = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) * 1024;
  }
  return {rss, peak};
}

// The file's bytes at an offset: a pattern whose period (a prime) is no
// multiple of a chunk, so the bytes depend on the offset alone and a chunk
// costs a few copies.
void Fill(base::Bytes& body, uint64_t at, size_t n) {
  constexpr size_t kPeriod = 65521;
  static const base::Bytes pattern = [] {
    base::Bytes b(kPeriod);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t((i * 131 + 7) ^ (i >> 8));
    return b;
  }();
  body.resize(12 + n);
  for (size_t done = 0; done < n;) {
    const size_t from = size_t((at + done) % kPeriod);
    const size_t k = std::min(n - done, kPeriod - from);
    std::memcpy(body.data() + 12 + done, pattern.data() + from, k);
    done += k;
  }
}

// The whole file's SHA-256, made before any link is up: a link silent for
// its idle limit is ended by the host.
const crypto::Digest256& FileSum() {
  static const crypto::Digest256 sum = [] {
    crypto::Sha256Stream s;
    base::Bytes body;
    for (uint64_t at = 0; at < kSize; at += kChunk) {
      Fill(body, at, size_t(std::min<uint64_t>(kChunk, kSize - at)));
      s.Update(std::span<const uint8_t>(body).subspan(12));
    }
    return s.Final();
  }();
  return sum;
}

class Scene {
 public:
  Scene() : dir_(fs::temp_directory_path() / ("qm-files-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    auto s = store::Store::Open(dir_.string());
    if (!s) return;
    store_ = std::move(*s);
    store_->Offer();
    host::Config cfg;
    cfg.name = "Bench PC";
    host_ = host::Host::NewOn(*store_, std::make_shared<host::screen::FakeScreen>(), cfg);
    files::Config fc;
    fc.incoming = dir_ / "Incoming";
    fc.downloads = dir_ / "Downloads";
    fc.home = dir_;
    fc.free_bytes = [](const fs::path&) { return int64_t(1) << 40; };
    host_->AddFeature(std::make_shared<files::Feature>(fc, nullptr));
    if (!host_->Listen("127.0.0.1:0")) host_.reset();
  }
  ~Scene() {
    host_.reset();
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return host_ != nullptr; }
  std::unique_ptr<host::Phone> Paired() { return host::PairedPhone(*store_, host_->ListeningPort(), 9); }
  std::unique_ptr<host::Phone> Again(const base::Bytes& key) { return host::KnownPhone(host_->ListeningPort(), 9, key); }
  void Clear() {
    std::error_code ec;
    fs::remove_all(dir_ / "Downloads", ec);
  }

 private:
  fs::path dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<host::Host> host_;
};

// The phone's reading side: what the host acknowledged and answered.
class Answers {
 public:
  explicit Answers(host::Phone& phone) : phone_(phone), reader_([this] { Read(); }) {}
  ~Answers() {
    stop_ = true;
    reader_.join();
  }
  std::atomic<uint64_t> acked{0};
  std::atomic<int64_t> accepted{-1};  // the offset of ACCEPT
  std::atomic<int> saved{-1};         // the status of SAVED
  std::atomic<bool> pong{false};
  std::atomic<bool> ended{false};

 private:
  void Read() {
    while (!stop_) {
      auto r = phone_.Next(100ms);
      if (!r) {
        if (!phone_.last_error.Is(base::ErrTimeout())) ended = true;
        if (ended) return;
        continue;
      }
      if (r->kind == kOut + files::kAck) acked = files::ReadIdOffset(r->payload())->value;
      if (r->kind == kOut + files::kAccept) accepted = int64_t(files::ReadIdOffset(r->payload())->value);
      if (r->kind == kOut + files::kSaved) saved = r->payload()[4];
      if (r->kind == protocol::kPong) pong = true;
    }
  }
  host::Phone& phone_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

template <class F>
bool Until(F done, base::Duration within = 120s) {
  const auto until = base::Clock::now() + within;
  while (!done()) {
    if (base::Clock::now() > until) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Chunks of [from, to), keeping at most kWindow bytes unacknowledged.
bool SendRange(host::Phone& phone, Answers& answers, uint32_t id, uint64_t from, uint64_t to) {
  base::Bytes body;
  for (uint64_t at = from; at < to;) {
    if (!Until([&] { return at - std::max(from, answers.acked.load()) < kWindow || answers.ended; })) return false;
    if (answers.ended) return false;
    const size_t n = size_t(std::min<uint64_t>(kChunk, to - at));
    Fill(body, at, n);
    base::PutU32(body.data(), id);
    base::PutU64(body.data() + 4, at);
    phone.Send(kIn + files::kChunk, body);
    at += n;
  }
  return true;
}

files::Offer OfferOf(uint32_t id) {
  return files::Offer{id, kSize, files::kKindOther, 1, 0, 1, "big.bin", "application/octet-stream"};
}

void Done(host::Phone& phone, uint32_t id, const crypto::Digest256& digest) {
  base::Bytes body(4);
  base::PutU32(body.data(), id);
  body.insert(body.end(), digest.begin(), digest.end());
  phone.Send(kIn + files::kDone, body);
}

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ReceiveOneGiB(benchmark::State& state) {
  FileSum();
  Scene scene;
  if (!scene.ok()) return state.SkipWithError("the host did not start");
  auto phone = scene.Paired();
  if (!phone) return state.SkipWithError("no phone");
  phone->Send(kIn + files::kFilesHello, "\x01");
  double plain_s = 0, file_s = 0, saved_s = 0, grew = 0, peak_grew = 0;
  // Each round's own ratio: on a shared machine the load moves between rounds
  // more than within one, so the median of the rounds is the steadier figure.
  std::vector<double> ratios;
  uint32_t id = 100;
  for (auto _ : state) {
    Answers answers(*phone);
    // The plain stream: the same bytes as records that are opened and dropped.
    base::Bytes body;
    auto start = base::Clock::now();
    for (uint64_t at = 0; at < kSize; at += kChunk) {
      Fill(body, at, kChunk);
      phone->Send(kIgnored, body);
    }
    phone->Send(protocol::kPing, "12345678");
    if (!Until([&] { return answers.pong.load(); })) return state.SkipWithError("no pong");
    const double plain = Seconds(base::Clock::now() - start);
    plain_s += plain;

    // The file.
    const auto [rss0, peak0] = Resident();
    id++;
    start = base::Clock::now();
    phone->Send(kIn + files::kOffer, OfferOf(id).Encode());
    if (!Until([&] { return answers.accepted >= 0; }, 10s)) return state.SkipWithError("no ACCEPT");
    if (!SendRange(*phone, answers, id, 0, kSize)) return state.SkipWithError("the link ended");
    if (!Until([&] { return answers.acked == kSize; })) return state.SkipWithError("not all acknowledged");
    const double file = Seconds(base::Clock::now() - start);
    file_s += file;
    ratios.push_back(plain / file);
    Done(*phone, id, FileSum());
    if (!Until([&] { return answers.saved >= 0; })) return state.SkipWithError("no SAVED");
    saved_s += Seconds(base::Clock::now() - start);
    if (answers.saved != files::kSavedOk) return state.SkipWithError("not saved");
    const auto [rss1, peak1] = Resident();
    grew = std::max(grew, rss1 - rss0);
    peak_grew = std::max(peak_grew, peak1 - peak0);
    scene.Clear();
  }
  const double n = double(state.iterations());
  state.counters["plain_MBps"] = double(kSize) * n / plain_s / 1e6;
  state.counters["file_MBps"] = double(kSize) * n / file_s / 1e6;
  state.counters["ratio"] = plain_s / file_s;
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["ratio_to_saved"] = plain_s / saved_s;
  state.counters["rss_grew_MB"] = grew / 1e6;
  state.counters["peak_grew_MB"] = peak_grew / 1e6;
}
BENCHMARK(BM_ReceiveOneGiB)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

// The phone's link is cut at a random offset; linking again, the host
// accepts from what it holds and only the rest is sent.
void BM_ResumeAfterACut(benchmark::State& state) {
  FileSum();
  Scene scene;
  if (!scene.ok()) return state.SkipWithError("the host did not start");
  auto phone = scene.Paired();
  if (!phone) return state.SkipWithError("no phone");
  const base::Bytes key = phone->key;
  std::mt19937_64 random(std::random_device{}());
  double cut_at = 0, held = 0, rest = 0, resent = 0;
  uint32_t id = 200;
  for (auto _ : state) {
    id++;
    const uint64_t cut = kChunk + random() % (kSize - 2 * kChunk);
    {
      phone->Send(kIn + files::kFilesHello, "\x01");
      Answers answers(*phone);
      phone->Send(kIn + files::kOffer, OfferOf(id).Encode());
      if (!Until([&] { return answers.accepted >= 0; }, 10s)) return state.SkipWithError("no ACCEPT");
      if (!SendRange(*phone, answers, id, 0, cut)) return state.SkipWithError("the link ended");
      (void)phone->framer->Close();
    }
    phone.reset();
    phone = scene.Again(key);
    if (!phone) return state.SkipWithError("the phone did not link again");
    phone->Send(kIn + files::kFilesHello, "\x01");
    Answers answers(*phone);
    // The host takes the new link once the cut one has ended.
    for (int i = 0; i < 100 && answers.accepted < 0; ++i) {
      phone->Send(kIn + files::kOffer, OfferOf(id).Encode());
      Until([&] { return answers.accepted >= 0; }, 100ms);
    }
    if (answers.accepted < 0) return state.SkipWithError("no ACCEPT after the cut");
    const uint64_t from = uint64_t(answers.accepted.load());
    if (!SendRange(*phone, answers, id, from, kSize)) return state.SkipWithError("the link ended");
    Done(*phone, id, FileSum());
    if (!Until([&] { return answers.saved >= 0; })) return state.SkipWithError("no SAVED");
    if (answers.saved != files::kSavedOk) return state.SkipWithError("the resumed file was not saved whole");
    cut_at += double(cut);
    held += double(from);
    rest += double(kSize - from);
    resent += double(cut - from);
    scene.Clear();
  }
  const double n = double(state.iterations());
  state.counters["cut_at_MB"] = cut_at / n / 1e6;
  state.counters["held_MB"] = held / n / 1e6;
  state.counters["sent_after_MB"] = rest / n / 1e6;
  state.counters["resent_MB"] = resent / n / 1e6;
}
BENCHMARK(BM_ResumeAfterACut)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillmere::files
