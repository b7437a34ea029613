#include "agents/sessions/wsl_sessions.h"

#include <cctype>
#include <charconv>
#include <filesystem>

#include "agents/sessions/engine.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/path_text.h"
#include "platform/windows/wsl/wsl.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uintmax_t kMostStatus = 65536;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The Linux process id a status file is named for; 0 when it is not one.
int64_t PidOfName(const std::string& name) {
  if (!name.ends_with(".json")) return 0;
  const std::string_view digits(name.data(), name.size() - 5);
  int64_t pid = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || pid < 1 || pid > 0xffffffffLL) {
    return 0;
  }
  return pid;
}

}  // namespace

bool WslInUse(const Table& table) {
  for (const auto& [pid, p] : table.Entries()) {
    std::string name = Lower(p.name);
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    if (name == "wsl" || name == "wslhost") return true;
  }
  return false;
}

std::string WslRoot(const std::string& name, const std::string& home, bool running) {
  if (!running || home.empty() || name.empty()) return "";
  const std::string needle = "\\" + Lower(name);
  const size_t at = Lower(home).find(needle);
  if (at == std::string::npos) return "";
  return home.substr(0, at + needle.size());
}

std::vector<Found> WSLSessions(const std::string& name, const std::string& root, const std::string& home, int number,
                               double hz) {
  std::vector<Found> out;
  const fs::path folder = base::PathFromText(home) / ".claude" / "sessions";
  const std::string proc = base::PathText(base::PathFromText(root) / "proc");
  std::optional<Clock> clock;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = base::PathText(it->path().filename());
    const int64_t pid = PidOfName(file);
    if (pid == 0) continue;
    std::error_code size_ec;
    const uintmax_t size = fs::file_size(it->path(), size_ec);
    if (size_ec || size > kMostStatus) continue;
    auto text = base::ReadFile(it->path());
    if (!text || text->size() > kMostStatus) continue;
    auto j = base::ParseJson(*text);
    if (!j || !j->is_object()) continue;
    int64_t said = 0;
    std::string cwd;
    if (auto p = j->find("pid"); p != j->end()) {
      if (!p->is_number_integer()) continue;
      said = p->get<int64_t>();
    }
    if (auto c = j->find("cwd"); c != j->end()) {
      if (!c->is_string()) continue;
      cwd = c->get<std::string>();
    }
    if (said != 0 && said != pid) continue;
    if (!clock) clock = ReadClock(proc);
    auto usage = ReadUsage(proc, static_cast<int>(pid), clock->boot, clock->hz);
    if (!usage) continue;
    Found f;
    f.pid = (static_cast<int64_t>(number) << 32) | (pid & 0xffffffffLL);
    f.start = usage->start;
    f.cpu = usage->ticks;
    if (hz > 0 && clock->hz > 0) f.cpu = static_cast<uint64_t>(static_cast<double>(usage->ticks) * hz / clock->hz);
    f.tool = ClaudeCode;
    if (cwd.starts_with("/")) f.dir = cwd;
    f.status = base::PathText(it->path());
    f.distro = name;
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Distro> WslSource::operator()(const Table& table, Time now) {
  if (!WslInUse(table)) {
    refreshed_.reset();
    list_.clear();
    return {};
  }
  if (!refreshed_ || now - *refreshed_ >= 10s) {
    refreshed_ = now;
    list_.clear();
    if (running_) {
      for (const wsl::Distro& d : running_()) {
        if (std::string root = WslRoot(d.name, d.home, d.running); !root.empty()) {
          list_.push_back(Distro{d.name, root, d.home});
        }
      }
    }
  }
  return list_;
}

}  // namespace quillmere::agents::sessions
