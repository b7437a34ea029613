// Tailing and parsing a large Claude Code transcript against a plain read of
// the same file: the transcript is generated once into a temporary folder.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agents/activity/claude.h"
#include "agents/activity/log.h"
#include "agents/activity/tail.h"
#include "agents/activity/tail_file.h"

namespace quillmere::agents::activity {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kFileSize = 100 << 20;

std::string Filler(std::mt19937& rng, size_t n) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ0123456789.,;(){}";
  std::string s(n, ' ');
  for (auto& c : s) c = kChars[rng() % (sizeof kChars - 1)];
  return s;
}

// A transcript shaped like a real one: most bytes in tool results, a share of
// assistant messages with tool calls and usage, progress lines, and a few
// over-long results.
// The generated folder, removed when the benchmark ends.
struct TempDir {
  fs::path dir = fs::temp_directory_path() / ("qm-tail-bench-" + std::to_string(std::random_device{}()));
  TempDir() { fs::create_directories(dir); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& Transcript() {
  static const TempDir temp;
  static const fs::path path = [] {
    const fs::path& dir = temp.dir;
    const fs::path p = dir / "session.jsonl";
    std::ofstream out(p, std::ios::binary);
    std::mt19937 rng(7);
    int64_t written = 0;
    for (int n = 0; written < kFileSize; ++n) {
      std::string line;
      const std::string id = "toolu_" + std::to_string(n);
      const std::string ts = "\"timestamp\":\"2025-03-01T10:" + std::to_string(10 + n % 50) + ":00.123Z\"";
      switch (n % 10) {
        case 0: case 1: case 2:
          line = "{\"type\":\"assistant\"," + ts +
                 ",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" +
                 Filler(rng, 300) + "\"},{\"type\":\"tool_use\",\"id\":\"" + id +
                 "\",\"name\":\"Bash\",\"input\":{\"command\":\"npm test -- --reporter dot\"}}],"
                 "\"stop_reason\":\"tool_use\",\"usage\":{\"input_tokens\":12,\"cache_read_input_tokens\":40000,"
                 "\"output_tokens\":300}}}";
          break;
        case 3: case 4: case 5: case 6:
          line = "{\"parentUuid\":\"x\",\"type\":\"user\"," + ts +
                 ",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"" +
                 "toolu_" + std::to_string(n - 3) + "\",\"content\":\"" + Filler(rng, 4000 + rng() % 12000) +
                 "\"}]},\"toolUseResult\":{\"stdout\":\"" + Filler(rng, 2000) + "\"}}";
          break;
        case 7: case 8:
          line = "{\"type\":\"progress\"," + ts + ",\"data\":{\"text\":\"" + Filler(rng, 1500) + "\"}}";
          break;
        default:
          if (n % 500 == 9) {
            line = "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"" + id +
                   "\",\"content\":\"" + Filler(rng, 300000) + "\"}]}}";
          } else {
            line = "{\"type\":\"user\"," + ts + ",\"message\":{\"role\":\"user\",\"content\":\"" +
                   Filler(rng, 200) + "\"}}";
          }
      }
      line += '\n';
      out << line;
      written += static_cast<int64_t>(line.size());
    }
    return p;
  }();
  return path;
}

void PlainRead(benchmark::State& state) {
  const fs::path& p = Transcript();
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    auto f = ReadOnlyFile::Open(p);
    if (!f) state.SkipWithError("open");
    int64_t off = 0;
    uint64_t sum = 0;
    for (;;) {
      auto n = f->ReadAt(off, buf.data(), buf.size());
      if (!n || *n == 0) break;
      sum += static_cast<unsigned char>(buf[*n - 1]);
      off += static_cast<int64_t>(*n);
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(state.bytes_processed() + off);
  }
}

void TailAndParse(benchmark::State& state) {
  const fs::path& p = Transcript();
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    Log log("/home/u/proj");
    ClaudeLines lines(&log);
    // A window as large as the file: read it whole, 4 MiB per call.
    Tail tail(p, kFileSize * 2, "tool_use_id");
    int64_t total = 0;
    for (;;) {
      const TailRead r = tail.Read(lines, buf, 1 << 30);
      if (r.read == 0) break;
      total += r.read;
    }
    benchmark::DoNotOptimize(log.used);
    state.SetBytesProcessed(state.bytes_processed() + total);
  }
}

BENCHMARK(PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(TailAndParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere::agents::activity
