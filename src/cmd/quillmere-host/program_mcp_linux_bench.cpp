// What the assistants' server adds to a tool call: a `tools/call` of
// get_computer_status round trip over the local HTTP endpoint beside a bare
// HTTP request the same server answers without the MCP layer (a path it does
// not serve) and a `ping` through the MCP layer, each on a connection of its
// own; a ping and a tool call over one kept connection; and over the stdio bridge
// beside a `ping` through the same bridge and call socket. Each reports the median and the 99th percentile of
// its round trips in microseconds. QM_PROGRAM_UNDER_TEST names another build
// of the program to measure (this build's carries the sanitizers).

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <benchmark/benchmark.h>

#include "core/base/files.h"
#include "core/base/unicode.h"
#include "net/web/web.h"

#include "cmd/quillmere-host/program_bench_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get_computer_status","arguments":{}}})";
const std::string kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";

// The processor time the process's threads have used so far, in clock ticks; -1 once it has gone.
long long CpuTicks(pid_t pid) {
  const auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  // Past the command's closing parenthesis come the fields from the state (3rd) on; utime and stime are the 14th and 15th.
  std::istringstream fields(stat->substr(stat->rfind(')') + 1));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atoll(field.c_str());
  }
  return ticks;
}

// A host that has just started keeps starting for a while (its screen, its
// stores) and takes the processors from the calls it answers: timing begins
// once it has used at most a tick in a tenth of a second, or after 10 s.
void Settle(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  long long before = CpuTicks(pid);
  while (before >= 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    const long long now = CpuTicks(pid);
    if (now - before <= 1) return;
    before = now;
  }
}

// A host on the virtual screen with its own folder and ports, for one benchmark.
struct Host {
  fs::path dir, data;
  int mcp_port = 0;
  pid_t pid = 0;
  std::string token;

  bool Start() {
    dir = testing::FreshFolder("qm-mcp-bench");
    data = dir / "data";
    mcp_port = testing::FreePort();
    pid = testing::StartHost(dir, data, testing::FreePort(), {.mcp_port = mcp_port});
    if (!testing::HostMade(dir, {data / "mcp.sock", data / "mcp-token"}, 20s)) return false;
    // Its HTTP port is up once it says where assistants reach it.
    if (!testing::HostLogged(dir, "mcp: AI assistants reach this host", 20s)) return false;
    token = std::string(base::TrimSpace(base::ReadFile(data / "mcp-token").value_or("")));
    Settle(pid);
    return true;
  }
  ~Host() {
    if (pid > 0) {
      kill(pid, SIGINT);
      testing::Wait(pid, 10s);
    }
    fs::remove_all(dir);
  }
};

// The host takes 120 tool calls a minute: a tool call benchmark moves to a
// fresh host after this many, outside the timing. Each host's first tool
// call, which finds nothing warm, is timed apart (first_call_us), so the 99th
// percentile is the steady calls' and the first call's cost still shows.
constexpr int kCallsAHost = 100;

double Since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Times one `call` per iteration (its microseconds, or none when it failed) on a host that `start` makes, and
// reports the median and the 99th percentile. Tool calls move to a fresh host every kCallsAHost calls, outside
// the timing, and each host's first call is timed apart.
void RoundTrips(benchmark::State& state, bool tool_call, const std::function<std::string()>& start,
                const std::function<std::optional<double>()>& call, const char* failed) {
  std::vector<double> us, first;
  const auto fresh = [&]() -> std::string {
    if (std::string why = start(); !why.empty()) return why;
    if (!tool_call) return "";
    const auto took = call();
    if (!took) return failed;
    first.push_back(*took);
    return "";
  };
  if (const std::string why = fresh(); !why.empty()) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    if (tool_call && !us.empty() && us.size() % kCallsAHost == 0) {
      state.PauseTiming();
      const std::string why = fresh();
      state.ResumeTiming();
      if (!why.empty()) return state.SkipWithError(why.c_str());
    }
    const auto took = call();
    if (!took) return state.SkipWithError(failed);
    us.push_back(*took);
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  if (first.empty()) return;
  std::sort(first.begin(), first.end());
  state.counters["first_call_us"] = first[first.size() / 2];
}

void Http(benchmark::State& state, const std::string& path, bool tool, const std::string& line = kCall) {
  std::unique_ptr<Host> host;
  std::unique_ptr<web::Client> client;
  // One round trip's microseconds, or none for an unexpected answer.
  const auto call = [&]() -> std::optional<double> {
    const std::string url = "http://127.0.0.1:" + std::to_string(host->mcp_port) + path;
    const web::Headers headers = {{"Authorization", "Bearer " + host->token},
                                  {"Content-Type", "application/json"},
                                  {"Accept", "application/json, text/event-stream"}};
    const auto t = Clock::now();
    auto r = client->Do(base::Context::Background(), "POST", url, headers, line);
    const double took = Since(t);
    if (!r || r->status != (tool ? 200 : 404) || r->body.find("\"isError\":true") != std::string::npos) {
      return std::nullopt;
    }
    return took;
  };
  const auto start = [&]() -> std::string {
    host.reset();
    host = std::make_unique<Host>();
    if (!host->Start()) return "the host did not start";
    client = std::make_unique<web::Client>();  // no connection kept to a host that went
    return "";
  };
  RoundTrips(state, line == kCall, start, call, "an unexpected answer");
}

// The same over one connection kept open, as an assistant's HTTP client
// keeps it: the round trip without a connection's setup (reopened only for
// a fresh host, outside the timing).
void HttpKept(benchmark::State& state, const std::string& line) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  std::unique_ptr<Host> host;
  asio::io_context io;
  std::optional<asio::ip::tcp::socket> socket;
  boost::beast::flat_buffer buf;
  const auto call = [&]() -> std::optional<double> {
    http::request<http::string_body> req(http::verb::post, "/mcp", 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(host->mcp_port));
    req.set(http::field::authorization, "Bearer " + host->token);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
    req.keep_alive(true);
    req.body() = line;
    req.prepare_payload();
    http::response<http::string_body> res;
    boost::system::error_code ec;
    const auto t = Clock::now();
    http::write(*socket, req, ec);
    if (!ec) http::read(*socket, buf, res, ec);
    const double took = Since(t);
    if (ec || res.result_int() != 200 || res.body().find("\"isError\":true") != std::string::npos) return std::nullopt;
    return took;
  };
  const auto start = [&]() -> std::string {
    socket.reset();
    host.reset();
    host = std::make_unique<Host>();
    if (!host->Start()) return "the host did not start";
    socket.emplace(io);
    boost::system::error_code ec;
    socket->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(host->mcp_port)}, ec);
    if (ec) return "no connection to the host";
    socket->set_option(asio::ip::tcp::no_delay(true));
    return "";
  };
  RoundTrips(state, line == kCall, start, call, "an unexpected answer");
}

void BM_HttpToolCall(benchmark::State& state) { Http(state, "/mcp", true); }
void BM_HttpKeptPing(benchmark::State& state) { HttpKept(state, kPing); }
void BM_HttpKeptToolCall(benchmark::State& state) { HttpKept(state, kCall); }
void BM_HttpBare(benchmark::State& state) { Http(state, "/elsewhere", false); }
void BM_HttpPing(benchmark::State& state) { Http(state, "/mcp", true, kPing); }

// The bridge, `mcp`, with its standard input and output on pipes.
struct Bridge {
  pid_t pid = 0;
  FILE* in = nullptr;   // what the bridge reads
  FILE* out = nullptr;  // what it answers

  bool Start(const Host& host) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return false;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, to[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, from[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (host.dir / "bridge.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclose(&files, to[1]);
    posix_spawn_file_actions_addclose(&files, from[0]);
    std::vector<std::string> words = {QM_PROGRAM, "-dir", host.data.string(), "mcp"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int failed = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    close(to[0]);
    close(from[1]);
    in = fdopen(to[1], "w");
    out = fdopen(from[0], "r");
    if (failed != 0) return false;
    return Exchange(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})") &&
           std::fputs("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n", in) >= 0;
  }
  // One request line and its answer line, which is no refusal.
  bool Exchange(const std::string& line) {
    if (std::fputs((line + "\n").c_str(), in) < 0 || std::fflush(in) != 0) return false;
    char* got = nullptr;
    size_t size = 0;
    const bool ok = getline(&got, &size, out) > 0 && std::string_view(got).find("\"id\":") != std::string_view::npos &&
                    std::string_view(got).find("\"isError\":true") == std::string_view::npos;
    std::free(got);
    return ok;
  }
  ~Bridge() {
    if (in != nullptr) std::fclose(in);  // the bridge ends at the end of its input
    if (pid > 0) testing::Wait(pid, 10s);
    if (out != nullptr) std::fclose(out);
  }
};

void OverBridge(benchmark::State& state, const std::string& line) {
  std::unique_ptr<Host> host;
  std::unique_ptr<Bridge> bridge;
  const auto start = [&]() -> std::string {
    bridge.reset();
    host = std::make_unique<Host>();
    if (!host->Start()) return "the host did not start";
    bridge = std::make_unique<Bridge>();
    if (!bridge->Start(*host)) return "the bridge did not start";
    return "";
  };
  const auto call = [&]() -> std::optional<double> {
    const auto t = Clock::now();
    if (!bridge->Exchange(line)) return std::nullopt;
    return Since(t);
  };
  RoundTrips(state, line == kCall, start, call, "the bridge did not answer");
}

void BM_BridgeToolCall(benchmark::State& state) { OverBridge(state, kCall); }
void BM_BridgePing(benchmark::State& state) { OverBridge(state, kPing); }

// Enough calls for the 99th percentile to be no single call's.
BENCHMARK(BM_HttpBare)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpPing)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpToolCall)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpKeptPing)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpKeptToolCall)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgePing)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeToolCall)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillmere::cmd
