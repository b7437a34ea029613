// The first picture of a phone that links again the moment a just-started
// program's link port opens, as a phone reconnecting after a restart or an
// update does: HELLO to its first frame, and the start to HELLO, on the
// program's own desktop session. Each program named (this build's, or
// another checkout's to compare beside it) is started in turn, round after
// round, so that the machine's load falls on all of them alike.
//   qm_program_first_picture_bench [rounds] [program ...]

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/quillmere-host/program_bench_testing.h"
#include "core/protocol/kinds.h"
#include "host/phone_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double Ms(base::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Program {
  std::string path{};
  fs::path dir{};
  base::Bytes key{};  // the phone's, once paired
  std::vector<double> first{}, hello{};  // ms
};

// Pairs the phone with the program's data folder, on a start of its own.
bool Pair(Program& p, int port) {
  const pid_t host = testing::StartDesktopHost(p.dir / "pair", p.dir / "data", port);
  testing::Reaped reaped{host};
  if (testing::AwaitSession(host, p.dir / "pair").runtime.empty()) return false;
  auto phone = testing::PairedPhone(p.dir / "pair", p.dir / "data", port, 0x45);
  if (!phone) return false;
  p.key = phone->key;
  phone.reset();
  kill(host, SIGINT);
  reaped.pid = testing::Wait(host, 20s) == 0 ? 0 : host;
  return true;
}

bool Round(Program& p, int port, int round) {
  const fs::path out = p.dir / ("run" + std::to_string(round));
  const auto start = base::Clock::now();
  const pid_t host = testing::StartDesktopHost(out, p.dir / "data", port);
  testing::Reaped reaped{host};
  std::unique_ptr<host::Phone> phone;
  base::Eventually([&] { return (phone = host::KnownPhone(port, 0x45, p.key)) != nullptr; }, 60s);
  if (!phone) return false;
  const auto hello = base::Clock::now();
  phone->Send(protocol::kClientInfo, R"({"name":"Phone","maxPixels":2088960})");
  const bool framed = phone->NextOf(protocol::kVideoFrame, 20s).has_value();
  const auto frame = base::Clock::now();
  phone.reset();
  kill(host, SIGINT);
  reaped.pid = testing::Wait(host, 20s) == 0 ? 0 : host;
  if (!framed) return false;
  p.hello.push_back(Ms(hello - start));
  p.first.push_back(Ms(frame - hello));
  return true;
}

std::string Figures(std::vector<double> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  char line[96];
  std::snprintf(line, sizeof line, "median %.0f ms [%.0f..%.0f]", v[v.size() / 2], v.front(), v.back());
  return line;
}

int Main(int argc, char** argv) {
  int rounds = 5;
  int arg = 1;
  if (arg < argc && std::atoi(argv[arg]) > 0) rounds = std::atoi(argv[arg++]);
  std::vector<Program> programs;
  for (; arg < argc; ++arg) programs.push_back({.path = argv[arg]});
  if (programs.empty()) programs.push_back({.path = ProgramUnderTest()});
  const fs::path dir = testing::FreshFolder("qm-first-picture-bench");
  const int port = testing::FreePort();
  for (size_t i = 0; i < programs.size(); ++i) {
    programs[i].dir = dir / std::to_string(i);
    setenv("QM_PROGRAM_UNDER_TEST", programs[i].path.c_str(), 1);
    if (!Pair(programs[i], port)) {
      std::fprintf(stderr, "%s: the phone did not pair\n", programs[i].path.c_str());
      return 1;
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (Program& p : programs) {
      setenv("QM_PROGRAM_UNDER_TEST", p.path.c_str(), 1);
      if (!Round(p, port, r)) std::fprintf(stderr, "%s: round %d gave no picture\n", p.path.c_str(), r + 1);
    }
  }
  std::printf("a phone that links the moment the port opens, %d starts each:\n", rounds);
  for (const Program& p : programs) {
    std::printf("  %s\n    HELLO to the first frame %s; start to HELLO %s\n", p.path.c_str(), Figures(p.first).c_str(),
                Figures(p.hello).c_str());
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace quillmere::cmd

int main(int argc, char** argv) { return quillmere::cmd::Main(argc, argv); }
