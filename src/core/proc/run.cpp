#include "core/proc/run.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/base/format.h"
#include "core/base/home.h"
#include "core/base/path_text.h"
#include "core/base/platform.h"
#include "core/proc/pipe.h"

namespace quillmere::proc {

namespace {

namespace fs = std::filesystem;

using base::kWindows;
constexpr char kPathSeparator = base::kPathListSeparator;

bool Runnable(const fs::path& file) {
  constexpr auto kRunnable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  std::error_code ec;
  const auto st = fs::status(file, ec);
  return !ec && fs::is_regular_file(st) && (st.permissions() & kRunnable) != fs::perms::none;
}

// Closes what the run opened, whichever way it leaves.
struct Ends {
  Pipe out, in;
  ~Ends() {
    CloseHandle(out.read);
    CloseHandle(out.write);
    CloseHandle(in.read);
    CloseHandle(in.write);
  }
};

}  // namespace

const base::Error& ErrTookTooLong() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("the program took too long"));
  return e;
}

base::Result<Ran> RunCapture(const base::Context& ctx, Command command, const RunLimits& limits) {
  const std::string name = command.args.empty() ? command.program : command.args[0];
  Ends ends;
  auto out = MakePipe();
  if (!out) return base::Fail(out.error());
  ends.out = *out;
  if (limits.input) {
    auto in = MakePipe();
    if (!in) return base::Fail(in.error());
    ends.in = *in;
  }
  command.in = ends.in.read;
  command.out = ends.out.write;
  command.err = limits.errors ? ends.out.write : kNullDevice;
  auto group = StartGroup(command);
  // Only the program holds the write end now, so the output ends when it (and all it started) does.
  CloseHandle(ends.out.write);
  CloseHandle(ends.in.read);
  if (!group) return base::Fail(group.error());

  Ran ran;
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;
  std::thread reader([&] {
    char buf[65536];
    std::string got;
    bool cut = false;
    for (;;) {
      auto n = ReadSome(ends.out.read, buf, sizeof buf);
      if (!n || *n == 0) break;
      const size_t keep = std::min(*n, limits.most - std::min(limits.most, got.size()));
      got.append(buf, keep);
      cut = cut || keep < *n;
    }
    std::lock_guard lock(mu);
    ran.out = std::move(got);
    ran.cut = cut;
    ended = true;
    cv.notify_all();
  });
  // A second task, so a program that does not read its input cannot hold the run past its limit.
  std::thread writer;
  if (limits.input) {
    writer = std::thread([&] {
      (void)WriteAll(ends.in.write, *limits.input);
      CloseHandle(ends.in.write);
    });
  }
  bool late;
  {
    std::unique_lock lock(mu);
    late = !ctx.WaitFor(cv, lock, limits.time, [&] { return ended; });
  }
  if (late) group->Kill();
  auto status = group->Wait();
  reader.join();
  if (writer.joinable()) writer.join();
  if (late && ctx.Done()) return base::Fail(base::Error::Wrap(name, ctx.Err().error()));
  if (late) {
    return base::Fail(base::Error::WithCause(
        base::Sprintf("%s took longer than %s", name, base::FormatDuration(limits.time)), ErrTookTooLong()));
  }
  if (!status) return base::Fail(status.error());
  ran.status = *status;
  return ran;
}

std::string FindOnPath(const std::string& name, std::string_view path) {
  if (name.empty()) return {};
  if (base::PathFromText(name).has_parent_path()) return name;
  while (!path.empty()) {
    const size_t end = path.find(kPathSeparator);
    const std::string_view dir = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    if (dir.empty()) continue;
    const fs::path file = base::PathFromText(dir) / base::PathFromText(name);
    if (Runnable(file)) return base::PathText(file);
  }
  return {};
}

std::string FindProgram(const std::string& name) {
  if (name.empty()) return {};
  std::string file = name;
  if (kWindows && !base::PathFromText(name).has_extension()) file += ".exe";
  if (const fs::path given = base::PathFromText(file); given.has_parent_path()) {
    return Runnable(given) ? file : std::string();
  }
  // An empty PATH is searched as it is; only Linux has a search path without one.
  const std::string value = base::EnvText("PATH");
  std::string_view rest = value;
  if (!kWindows && std::getenv("PATH") == nullptr) rest = "/usr/local/bin:/usr/bin:/bin";
  std::string absolute;
  while (!rest.empty()) {
    const size_t end = rest.find(kPathSeparator);
    const std::string_view dir = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (dir.empty() || !base::PathFromText(dir).is_absolute()) continue;
    if (!absolute.empty()) absolute += kPathSeparator;
    absolute += dir;
  }
  return FindOnPath(file, absolute);
}

}  // namespace quillmere::proc
