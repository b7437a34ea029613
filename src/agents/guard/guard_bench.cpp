// Judging cost: a typical command, and long commands to show the cost stays
// linear in the text's length.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agents/guard/fake_env.h"
#include "agents/guard/guard.h"
#include "agents/guard/reader.h"
#include "core/base/json.h"
#include "core/base/path_text.h"

namespace quillmere::agents::guard {
namespace {

Env BenchEnv() {
  auto fs = std::make_shared<FakeFs>();
  fs->File("/home/u/proj/src/a.go");
  fs->File("/home/u/proj/README.md");
  return FakeLinuxEnv(fs);
}

std::string Input(const std::string& command) { return base::WriteJson(base::Json{{"command", command}}); }

void BM_TypicalSafe(benchmark::State& state) {
  Env env = BenchEnv();
  std::string in = Input("cd src && go test ./... -run TestX -count=1 2>&1 | head -50");
  for (auto _ : state) benchmark::DoNotOptimize(Classify("Bash", in, env));
}
BENCHMARK(BM_TypicalSafe);

// The fixed cost of one judgement: reading the input, building the rules.
void BM_Smallest(benchmark::State& state) {
  Env env = BenchEnv();
  std::string in = Input("ls");
  for (auto _ : state) benchmark::DoNotOptimize(Classify("Bash", in, env));
}
BENCHMARK(BM_Smallest);

void BM_TypicalRisky(benchmark::State& state) {
  Env env = BenchEnv();
  std::string in = Input("git add -A && git commit -m 'wip' && git push -f origin main && rm -rf ~/tmp/x");
  for (auto _ : state) benchmark::DoNotOptimize(Classify("Bash", in, env));
}
BENCHMARK(BM_TypicalRisky);

// The same against the real file system, as the hook judges it.
void BM_TypicalSafeRealFs(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / "guard_bench_project";
  fs::create_directories(root / "src");
  fs::create_directories(root / ".git");
  std::ofstream(root / "src" / "a.go") << "package a\n";
  Env env = ThisEnv(base::PathText(root), "");
  env.temp = {"/var/tmp"};  // so the project is not also temporary ground
  std::string in = Input("cd src && go test ./... -run TestX -count=1 2>&1 | head -50 && cat a.go");
  for (auto _ : state) benchmark::DoNotOptimize(Classify("Bash", in, env));
  fs::remove_all(root);
}
BENCHMARK(BM_TypicalSafeRealFs);

// A command of n bytes made of many short commands.
void BM_LongCommand(benchmark::State& state) {
  Env env = BenchEnv();
  std::string cmd;
  while (cmd.size() < static_cast<size_t>(state.range(0))) cmd += "grep -n \"$(cat src/a.go)\" README.md; ";
  std::string in = Input(cmd);
  for (auto _ : state) benchmark::DoNotOptimize(Classify("Bash", in, env));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cmd.size()));
}
BENCHMARK(BM_LongCommand)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10);

// One word of n bytes nested in substitutions down to the limit.
void BM_LongNested(benchmark::State& state) {
  Env env = BenchEnv();
  std::string inner(static_cast<size_t>(state.range(0)), 'a');
  std::string cmd = "echo $(echo $(echo $(echo $(echo $(echo " + inner + ")))))";
  std::string in = Input(cmd);
  for (auto _ : state) benchmark::DoNotOptimize(Classify("Bash", in, env));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cmd.size()));
}
BENCHMARK(BM_LongNested)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10);

// One 64 KiB word of brace forms.
void BM_Braces64K(benchmark::State& state) {
  Env env = BenchEnv();
  std::string word;
  while (word.size() < (64 << 10)) word += "{a,b}";
  std::string in = Input("echo " + word);
  for (auto _ : state) benchmark::DoNotOptimize(Classify("Bash", in, env));
}
BENCHMARK(BM_Braces64K);

void BM_ReadShell64K(benchmark::State& state) {
  std::string cmd;
  while (cmd.size() < (64 << 10)) cmd += "a 'b c' \"$d\" e|f; ";
  for (auto _ : state) benchmark::DoNotOptimize(ReadShell(cmd, "/home/u", false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cmd.size()));
}
BENCHMARK(BM_ReadShell64K);

}  // namespace
}  // namespace quillmere::agents::guard

BENCHMARK_MAIN();
