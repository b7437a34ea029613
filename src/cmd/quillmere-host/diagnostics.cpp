#include "cmd/quillmere-host/diagnostics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cmd/quillmere-host/commands.h"
#include "core/stats/sampler.h"

namespace quillmere::cmd {

namespace {

bool WholeAbove0(const std::string& s, int64_t& out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoll(s);
  return out > 0;
}

// ALSA's pulse plugin, loaded with ALSA's configuration, asks whether a sound server runs; with no session runtime
// folder that leaves a pulse-* folder in the temporary folder and a link to it in ~/.config/pulse at every run. A
// console test gives it a runtime folder of its own for the while, taken away after.
class OwnSoundRuntime {
 public:
  OwnSoundRuntime() {
    if (platform::OsName() == "windows" || Set("XDG_RUNTIME_DIR") || Set("PULSE_RUNTIME_PATH")) return;
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    for (int i = 0; i < 100 && folder_.empty(); ++i) {
      auto candidate = base / base::Sprintf("quillmere-midi-test-%d-%d", int64_t(std::rand()), int64_t(i));
      if (std::filesystem::create_directory(candidate, ec)) folder_ = candidate;
    }
    if (folder_.empty()) return;
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ec);
    static std::string entry;  // putenv keeps the text itself
    entry = "PULSE_RUNTIME_PATH=" + folder_.string();
    putenv(entry.data());
  }
  ~OwnSoundRuntime() {
    if (folder_.empty()) return;
    static char unset[] = "PULSE_RUNTIME_PATH=";
    putenv(unset);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  OwnSoundRuntime(const OwnSoundRuntime&) = delete;
  OwnSoundRuntime& operator=(const OwnSoundRuntime&) = delete;

 private:
  static bool Set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  }
  std::filesystem::path folder_;
};

// A day: longer than anyone listens at a console.
constexpr double kLongestListen = 86400;

}  // namespace

std::pair<int, int> ParseSize(const std::string& text) {
  int w = 0, h = 0;
  // sscanf stops where the text stops reading as "%dx%d"; what it did not read stays 0.
  std::sscanf(text.c_str(), "%dx%d", &w, &h);
  return {w, h};
}

int MidiTest(const Invocation& inv, const midi::Opener& open, const MidiTestWaits& waits) {
  double seconds = 10;
  if (inv.args.size() > 1) return UsageError(inv, "midi-test", NotItsWord(inv.args[1]));
  char* end = nullptr;
  const double v = inv.args.empty() ? seconds : std::strtod(inv.args[0].c_str(), &end);
  // A word that doesn't read as a number listens the 10 s; nan, inf and 1e300 read as numbers, and no wait can be
  // that long.
  if (!inv.args.empty() && end != inv.args[0].c_str() && *end == '\0') {
    if (!(v >= 0 && v <= kLongestListen)) {
      return UsageError(inv, "midi-test",
                        base::Sprintf("%q: give the seconds to listen, from 0 to %d", inv.args[0],
                                      int64_t(kLongestListen)));
    }
    seconds = v;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto line = [&](const std::string& message) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    inv.out << base::Sprintf("%6.3f s  %s\n", t, message);
    inv.out.flush();
  };
  auto port = open([](std::vector<midi::Message>) {});
  if (!port) {
    inv.out << base::Sprintf("no MIDI port: %v\n", port.error());
    return kExitFailed;
  }
  line(base::Sprintf("port %q open (%s)", (*port)->Name(), (*port)->Where()));
  line(base::Sprintf("playing in 3 s (to see it: aseqdump -p %q, or the address above)", (*port)->Name()));
  std::this_thread::sleep_for(waits.before);
  for (uint8_t note : {60, 62, 64, 65, 67, 69, 71, 72}) {
    const midi::Message on = {0x90, note, 40};
    line(base::Sprintf("play  %02X %02X %02X", on[0], on[1], on[2]));
    if (base::Status s = (*port)->Write({on}); !s) line(base::Sprintf("didn't play: %v", s.error()));
    std::this_thread::sleep_for(waits.note);
    (void)(*port)->Write({{0x80, note, 0}});
    std::this_thread::sleep_for(waits.gap);
  }
  line(base::Sprintf("listening %s s for what apps send it…", base::FormatShortest(seconds)));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds * waits.listen_scale));
  line("port closed");
  (void)(*port)->Close();
  return kExitOk;
}

int MidiTestCommand(const Invocation& inv) {
  const OwnSoundRuntime runtime;
  return MidiTest(inv, midi::OpenPort);
}

int StatsCommand(const Invocation& inv) {
  int64_t count = 2;
  if (!inv.args.empty() && !WholeAbove0(inv.args[0], count)) {
    return UsageError(inv, "stats", base::Sprintf("%q: give the number of samples as a whole number above 0", inv.args[0]));
  }
  auto [w, h] = platform::DisplaySize().value_or(ParseSize(inv.flags.size));
  stats::Sampler sampler(inv.flags.name, w, h);
  stats::Print(inv.out, sampler, int(count));
  return kExitOk;
}

}  // namespace quillmere::cmd
