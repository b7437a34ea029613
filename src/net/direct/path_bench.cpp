// Throughput of the direct path over loopback: 100 MiB in 16 KiB frames
// through the congestion hook and BBR, through the library's own controller,
// and through BBR with 5% of the sent datagrams dropped; and the three side
// by side, round after round, as ratios.
//
// The Apart benchmarks run the phone end (the sender) in a process of its
// own, so that its packet work is not on the host end's transport thread, as
// when the two are different computers. The program starts its own file
// again with --phone-end (never a bare fork: earlier benchmarks leave
// threads running); the two tell each other what joining needs over the
// child's standard streams.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/format.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"
#include "core/proc/pipe.h"
#include "core/proc/proc.h"
#include "net/direct/path.h"

namespace quillmere::direct {
namespace {

using namespace std::chrono_literals;

constexpr size_t kFrame = 16 << 10;
constexpr size_t kTotal = 100 << 20;

base::Result<std::unique_ptr<Path>> OpenPath(Role role, bool reno, double drop) {
  Options o;
  o.role = role;
  o.timing.loopback = true;
  o.timing.reno = reno;
  o.timing.drop_sent = drop;
  return Path::Open(std::move(o));
}

struct Run {
  double seconds = 0;
  Stats sent;  // the sender's
};

// One transfer of kTotal bytes on a new pair of paths in this process. Only
// the transfer is timed.
base::Result<Run> Transfer(bool reno, double drop) {
  const base::Bytes frame(kFrame, 0x5a);
  auto opened_host = OpenPath(kHost, reno, drop);
  if (!opened_host) return base::Fail(opened_host.error());
  auto opened_client = OpenPath(kClient, reno, drop);
  if (!opened_client) return base::Fail(opened_client.error());
  auto& host = *opened_host;
  auto& client = *opened_client;
  const auto ctx = base::Context::Background().WithTimeout(10s);
  base::Status accepted;
  std::thread accept([&] { accepted = host->ChooseAccepted(client->fp(), ctx); });
  auto dialed = client->ChooseDialed(Endpoint::V4(127, 0, 0, 1, host->port()), host->fp(), ctx);
  accept.join();
  if (!dialed || !accepted) return base::Fail("the paths did not join, or a frame did not arrive");
  const auto start = base::Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < kTotal; sent += kFrame) {
      if (!client->WriteFrame(frame)) return;
    }
  });
  size_t got = 0;
  while (got < kTotal) {
    auto f = host->ReadFrame();
    if (!f) break;
    got += f->size();
  }
  writer.join();
  Run run{std::chrono::duration<double>(base::Clock::now() - start).count(), client->GetStats()};
  (void)client->Close();
  (void)host->Close();
  if (got != kTotal) return base::Fail("the paths did not join, or a frame did not arrive");
  return run;
}

// What the two processes tell each other, one line each way at a time:
//   host to phone: "<port> <host fingerprint>", and "end" once every byte came;
//   phone to host: "<phone fingerprint>", then "<lost> <packets>" (its
//   counters at the end), or "error <message>" at any step it failed.
constexpr std::string_view kPhoneEndFlag = "--phone-end";
constexpr std::string_view kEnd = "end";
constexpr std::string_view kErrorWord = "error ";

// Lines read from a pipe; a stream that ends before a whole line fails.
class Lines {
 public:
  explicit Lines(proc::NativeHandle from) : from_(from) {}

  base::Result<std::string> Next() {
    for (;;) {
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line(base::TrimSpace(std::string_view(buf_).substr(0, nl)));
        buf_.erase(0, nl + 1);
        return line;
      }
      if (buf_.size() > 4096) return base::Fail("a line of more than 4096 bytes");
      char chunk[512];
      auto n = proc::ReadSome(from_, chunk, sizeof chunk);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail("the stream ended");
      buf_.append(chunk, *n);
    }
  }

 private:
  proc::NativeHandle from_;
  std::string buf_;
};

base::Result<Fingerprint> ParseFingerprint(std::string_view hex) {
  auto b = base::HexDecode(hex);
  if (!b || b->size() != Fingerprint{}.size()) return base::Fail("not a fingerprint: " + std::string(hex));
  Fingerprint fp;
  std::copy(b->begin(), b->end(), fp.begin());
  return fp;
}

// "a b" as its two words; the second is empty when there is no space.
std::pair<std::string_view, std::string_view> TwoWords(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The phone end, in the child: it opens its path, dials the host the parent
// names, sends kTotal bytes, and reports its counters once the parent has
// them all.
int PhoneEnd(std::string_view controller, std::string_view drop_text) {
  auto say = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  auto fail = [&](std::string_view what) {
    say(std::string(kErrorWord) + std::string(what));
    return 1;
  };
  auto hear = []() -> std::optional<std::string> {
    char line[256];
    if (!std::fgets(line, sizeof line, stdin)) return std::nullopt;
    return std::string(base::TrimSpace(line));
  };
  const auto drop = ParseNumber<double>(drop_text);
  if (!drop || (controller != "bbr" && controller != "reno")) return fail("usage: --phone-end bbr|reno <drop>");
  auto client = OpenPath(kClient, controller == "reno", *drop);
  if (!client) return fail(client.error().message());
  say(base::HexEncode((*client)->fp()));

  const auto join = hear();
  if (!join) return fail("no port and fingerprint came");
  const auto [port_text, pin_text] = TwoWords(*join);
  const auto port = ParseNumber<uint16_t>(port_text);
  const auto pin = ParseFingerprint(pin_text);
  if (!port || !pin) return fail("not a port and fingerprint: " + *join);
  const auto ctx = base::Context::Background().WithTimeout(10s);
  if (auto st = (*client)->ChooseDialed(Endpoint::V4(127, 0, 0, 1, *port), *pin, ctx); !st) {
    return fail(st.error().message());
  }
  const base::Bytes frame(kFrame, 0x5a);
  for (size_t sent = 0; sent < kTotal; sent += kFrame) {
    if (auto st = (*client)->WriteFrame(frame); !st) return fail(st.error().message());
  }
  if (hear() != kEnd) return fail("the host did not say it had every byte");
  const Stats stats = (*client)->GetStats();
  say(base::Sprintf("%d %d", stats.lost, stats.packets));
  (void)(*client)->Close();
  return 0;
}

// The parent's side of the child: its streams, and the end of the child at a
// deadline, so that no read of its pipe waits past it.
class PhoneProcess {
 public:
  static base::Result<std::unique_ptr<PhoneProcess>> Start(bool reno, double drop, base::Clock::time_point deadline) {
    auto program = proc::RunningProgram();
    if (!program) return base::Wrap("the phone end did not start", program.error());
    auto to = proc::MakePipe();
    if (!to) return base::Fail(to.error());
    auto from = proc::MakePipe();
    if (!from) {
      proc::CloseHandle(to->read);
      proc::CloseHandle(to->write);
      return base::Fail(from.error());
    }
    proc::Command c;
    c.program = base::PathText(*program);
    c.args = {c.program, std::string(kPhoneEndFlag), reno ? "reno" : "bbr", base::FormatShortest(drop)};
    c.in = to->read;
    c.out = from->write;
    auto group = proc::StartGroup(c);
    // The child holds its own copies: the stream from it ends when it does.
    proc::CloseHandle(to->read);
    proc::CloseHandle(from->write);
    if (!group) {
      proc::CloseHandle(to->write);
      proc::CloseHandle(from->read);
      return base::Wrap("the phone end did not start", group.error());
    }
    return std::unique_ptr<PhoneProcess>(new PhoneProcess(std::move(*group), *to, *from, deadline));
  }

  ~PhoneProcess() {
    ctx_.Cancel();
    watchdog_.join();
    proc::CloseHandle(to_);
    proc::CloseHandle(from_);
    // The group kills and reaps a child that still runs.
  }

  base::Status Say(std::string_view line) { return proc::WriteAll(to_, std::string(line) + "\n"); }

  // The child's next line; its own failure when it reported one.
  base::Result<std::string> Hear() {
    auto line = lines_.Next();
    if (!line) return base::Wrap("the phone end", line.error());
    if (line->starts_with(kErrorWord)) return base::Fail("the phone end: " + line->substr(kErrorWord.size()));
    return line;
  }

  // A failure of this side, with the child's own reason when it gave one.
  base::Error Failed(std::string_view what, const base::Error& cause) {
    group_.Kill();
    for (auto line = lines_.Next(); line; line = lines_.Next()) {
      if (line->starts_with(kErrorWord)) {
        return base::Error::WithCause(
            base::Sprintf("%s: %s (the phone end: %s)", what, cause.message(), line->substr(kErrorWord.size())), cause);
      }
    }
    return base::Error::Wrap(what, cause);
  }

  base::Status Wait() {
    auto status = group_.Wait();
    if (!status) return base::Fail(status.error());
    if (*status != 0) return base::Fail(base::Sprintf("the phone end ended with status %d", *status));
    return base::Ok();
  }

 private:
  PhoneProcess(proc::Group group, const proc::Pipe& to, const proc::Pipe& from, base::Clock::time_point deadline)
      : group_(std::move(group)),
        to_(to.write),
        from_(from.read),
        lines_(from_),
        ctx_(base::Context::Background().WithDeadline(deadline)),
        watchdog_([this] {
          (void)ctx_.SleepFor(base::Duration::max());
          if (auto st = ctx_.Err(); !st && st.error().Is(base::ErrDeadlineExceeded())) group_.Kill();
        }) {}

  proc::Group group_;
  proc::NativeHandle to_, from_;
  Lines lines_;
  base::Context ctx_;
  std::thread watchdog_;  // last: it uses the rest
};

// One transfer of kTotal bytes with the phone end in a child process and the
// host end here, timed as Transfer times it.
base::Result<Run> TransferApart(bool reno, double drop) {
  const auto deadline = base::Clock::now() + 60s;
  auto phone = PhoneProcess::Start(reno, drop, deadline);
  if (!phone) return base::Fail(phone.error());
  auto& p = **phone;
  auto opened = OpenPath(kHost, reno, drop);
  if (!opened) return base::Fail(opened.error());
  auto& host = *opened;
  if (auto st = p.Say(base::Sprintf("%d %s", host->port(), base::HexEncode(host->fp()))); !st) {
    return base::Fail(p.Failed("telling the phone end the host", st.error()));
  }
  auto hello = p.Hear();
  if (!hello) return base::Fail(hello.error());
  auto pin = ParseFingerprint(*hello);
  if (!pin) return base::Fail(p.Failed("the phone end's first line", pin.error()));
  if (auto st = host->ChooseAccepted(*pin, base::Context::Background().WithTimeout(10s)); !st) {
    return base::Fail(p.Failed("the paths did not join", st.error()));
  }
  const auto start = base::Clock::now();
  (void)host->SetReadDeadline(deadline);
  size_t got = 0;
  while (got < kTotal) {
    auto f = host->ReadFrame();
    if (!f) return base::Fail(p.Failed(base::Sprintf("a frame did not arrive after %d bytes", got), f.error()));
    got += f->size();
  }
  Run run{std::chrono::duration<double>(base::Clock::now() - start).count(), {}};
  if (auto st = p.Say(kEnd); !st) return base::Fail(p.Failed("telling the phone end the end", st.error()));
  auto counters = p.Hear();
  if (!counters) return base::Fail(counters.error());
  const auto [lost_text, packets_text] = TwoWords(*counters);
  const auto lost = ParseNumber<uint64_t>(lost_text);
  const auto packets = ParseNumber<uint64_t>(packets_text);
  if (!lost || !packets) return base::Fail(p.Failed("the phone end's counters", base::Error(*counters)));
  run.sent.lost = *lost;
  run.sent.packets = *packets;
  if (auto st = p.Wait(); !st) return base::Fail(st.error());
  (void)host->Close();
  return run;
}

using TransferFn = base::Result<Run> (*)(bool reno, double drop);

void Throughput(benchmark::State& state, TransferFn transfer, bool reno, double drop) {
  uint64_t lost = 0, packets = 0;
  for (auto _ : state) {
    auto run = transfer(reno, drop);
    if (!run) return state.SkipWithError(run.error().message().c_str());
    state.SetIterationTime(run->seconds);
    lost += run->sent.lost;
    packets += run->sent.packets;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  state.counters["lost"] = benchmark::Counter(double(lost), benchmark::Counter::kAvgIterations);
  state.counters["packets"] = benchmark::Counter(double(packets), benchmark::Counter::kAvgIterations);
}

void BM_Path(benchmark::State& state, bool reno, double drop) { Throughput(state, Transfer, reno, drop); }
void BM_PathApart(benchmark::State& state, bool reno, double drop) { Throughput(state, TransferApart, reno, drop); }

BENCHMARK_CAPTURE(BM_Path, bbr, false, 0.0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_Path, builtin_reno, true, 0.0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_Path, bbr_loss5, false, 0.05)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_PathApart, bbr, false, 0.0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_PathApart, builtin_reno, true, 0.0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_PathApart, bbr_loss5, false, 0.05)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Each round runs BBR, the library's controller and BBR under 5% loss one
// right after the other, in an order that turns each round, and keeps the
// round's own ratios: on a shared machine the load moves between rounds more
// than within one, so the medians of the rounds are the steady figures.
void Ratios(benchmark::State& state, TransferFn transfer) {
  struct Way {
    bool reno;
    double drop;
  };
  constexpr std::array<Way, 3> kWays{{{false, 0.0}, {true, 0.0}, {false, 0.05}}};
  std::vector<double> library, loss;
  std::array<double, 3> total{};
  int round = 0;
  for (auto _ : state) {
    std::array<double, 3> secs{};
    for (int k = 0; k < 3; ++k) {
      const int w = (round + k) % 3;
      auto run = transfer(kWays[w].reno, kWays[w].drop);
      if (!run) return state.SkipWithError(run.error().message().c_str());
      secs[w] = run->seconds;
      total[w] += run->seconds;
    }
    ++round;
    library.push_back(secs[1] / secs[0]);  // BBR's rate over the library's
    loss.push_back(secs[0] / secs[2]);     // BBR's rate under loss over without
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  const double n = double(state.iterations());
  state.counters["bbr_MBps"] = double(kTotal) * n / total[0] / 1e6;
  state.counters["library_MBps"] = double(kTotal) * n / total[1] / 1e6;
  state.counters["loss5_MBps"] = double(kTotal) * n / total[2] / 1e6;
  state.counters["bbr_to_library_median"] = median(library);
  state.counters["loss5_to_none_median"] = median(loss);
  state.counters["bbr_to_library_min"] = *std::min_element(library.begin(), library.end());
  state.counters["bbr_to_library_max"] = *std::max_element(library.begin(), library.end());
  state.counters["loss5_to_none_min"] = *std::min_element(loss.begin(), loss.end());
  state.counters["loss5_to_none_max"] = *std::max_element(loss.begin(), loss.end());
}

void BM_PathRatios(benchmark::State& state) { Ratios(state, Transfer); }
void BM_PathApartRatios(benchmark::State& state) { Ratios(state, TransferApart); }
BENCHMARK(BM_PathRatios)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_PathApartRatios)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(15);

// The phone end when this program was started as one, else the benchmarks.
int Main(int argc, char** argv) {
  if (argc == 4 && argv[1] == kPhoneEndFlag) return PhoneEnd(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace quillmere::direct

int main(int argc, char** argv) { return quillmere::direct::Main(argc, argv); }
