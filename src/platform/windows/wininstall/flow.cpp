#include "platform/windows/wininstall/flow.h"

#include <system_error>

#include "core/base/flags.h"
#include "core/base/format.h"
#include "core/base/log.h"
#include "net/setupcode/code.h"
#include "net/update/files.h"
#include "platform/windows/wininstall/name.h"
#include "platform/windows/wininstall/winpath.h"

namespace quillmere::wininstall {

namespace fs = std::filesystem;

namespace {

// Runs the function when the scope ends, unless it is empty.
class AtEnd {
 public:
  explicit AtEnd(std::function<void()> f = {}) : f_(std::move(f)) {}
  ~AtEnd() { Run(); }
  AtEnd(const AtEnd&) = delete;
  AtEnd& operator=(const AtEnd&) = delete;
  void Set(std::function<void()> f) { f_ = std::move(f); }
  void Run() {
    if (f_) std::exchange(f_, nullptr)();
  }

 private:
  std::function<void()> f_;
};

}  // namespace

int RunInstaller(World& world, const InstallerRun& run) {
  const winwords::Words& words = run.words != nullptr ? *run.words : winwords::English();
  const winwords::Words& english = winwords::English();
  const Answer answer = TestAnswer(run.env, winpath::OnDisk(run.program), run.test_place);
  // One way to tell a failure: the English text to the log, the person's language on the screen.
  auto tell = [&](std::string_view (winwords::Words::*text), const std::string& cause, bool warning) {
    const auto fill = [&](const winwords::Words& w) {
      return cause.empty() ? std::string(w.*text) : winwords::Say(w.*text, cause);
    };
    base::Log("installer: " + fill(english));
    if (!answer.answered) world.Tell(fill(words), warning);
  };
  using W = winwords::Words;

  if (world.ServiceInstalled()) {
    tell(&W::service_installed, "", false);
    return 0;
  }
  if (world.SystemBuild() < kLeastSystemBuild) {
    tell(&W::needs_windows10, "", true);
    return 0;
  }
  const std::string machine = world.Native();
  if (machine.empty()) {
    tell(&W::needs_processor, "", true);
    return 0;
  }
  const auto [local, roaming] = world.UserFolders();
  if (local.empty() || roaming.empty()) {
    tell(&W::install_failed, "this user's AppData folders aren't known", true);
    return 0;
  }
  std::string code;
  bool typo = false;
  if (!run.code.empty()) {
    if (auto parsed = setupcode::Parse(run.code)) {
      code = parsed->text;
    } else {
      typo = true;
    }
  }
  bool yes = answer.yes;
  if (!answer.answered) {
    const InstallQuestion q = Question(words, code, typo);
    yes = world.Ask(q.text, q.names_code);
  }
  if (!yes) return 0;

  AtEnd progress(world.Progress(std::string(words.installing)));
  auto [release, waited] = world.OneInstaller();
  AtEnd released(release);
  const Plan plan = NewPlan(local, roaming);
  AtEnd log_closed;
  if (world.MakePrivate(plan.data)) {
    if (auto closer = world.UseLog(winpath::Join(plan.data, "install.log"))) log_closed.Set(*closer);
  }
  base::Logf("installer: %s %s (build %d) for %s, from %s%s", kProduct, run.version, run.build, machine,
             winpath::Dir(run.program),
             answer.answered ? " (answered by the test computer: QUILLMERE_SETUP_ANSWER)" : "");
  if (typo) base::Log("installer: the code in the file's name has a typo: installing without linking");
  if (waited) base::Log("installer: waited for another installer to finish first");

  const Source source = NewSource(ReleaseFrom(run.env, winpath::OnDisk(run.program), run.test_place, run.default_base),
                                  "Quillmere-Setup/" + run.version, run.key, run.starts, run.options);
  const base::Context within = base::Context::Background().WithTimeout(run.get_within);
  const Programs programs =
      Get(within, source, machine, {run.program, run.built_for, run.version, run.build}, plan.folder);
  AtEnd discarded([&programs] { programs.Discard(); });
  for (const auto& note : programs.missed) base::Log("installer: didn't get " + note);

  const Logf log = [](const std::string& line) { base::Log(line); };
  if (auto s = Install(world.machine(), programs, log, plan, words.shortcut_description); !s) {
    progress.Run();
    tell(&W::install_failed, s.error().message(), true);
    return 1;
  }
  base::Log("installer: the command-line program (quillmere-host.exe) comes with the app's first update check");
  std::vector<std::string> args;
  if (!code.empty()) args = {"--setup", code};
  if (!run.from.Empty()) {
    args.push_back("--from");
    args.push_back(run.from.String());
  }
  auto pid = world.Start(plan.app, args, plan.folder);
  if (!pid) {
    progress.Run();
    tell(&W::not_started, pid.error().message(), true);
    return 1;
  }
  base::Logf("installer: installed in %s (app from %s) and started (pid %d)%s", plan.folder,
             programs.own ? "this installer" : "the release", *pid, code.empty() ? "" : " with the phone's setup code");
  return 0;
}

int UninstallCommand(const UninstallRun& run, std::ostream& out, std::ostream& err) {
  const winwords::Words& words = run.words != nullptr ? *run.words : winwords::English();
  bool quiet = false;
  base::FlagSet fs;
  fs.Bool("quiet", &quiet, false, "say nothing when done");
  auto rest = fs.Parse(run.args);
  if (!rest || !rest->empty()) {
    if (!rest && !rest.error().Is(base::ErrHelp())) err << rest.error().message() << "\n";
    err << "usage: quillmere-host uninstall [--quiet]\n" << fs.Defaults();
    return 2;
  }
  std::string english, shown;
  bool failed = true;
  auto plan = UninstallPlan(run.env("LOCALAPPDATA"), run.env("APPDATA"), run.program, run.known_local);
  if (!plan) {
    english = winwords::Say(winwords::English().nothing_removed, plan.error().message());
    shown = winwords::Say(words.nothing_removed, plan.error().message());
  } else if (auto s = Uninstall(*run.machine, *plan, [](const std::string& line) { base::Log(line); }); !s) {
    english = winwords::Say(winwords::English().removed_partly, s.error().message());
    shown = winwords::Say(words.removed_partly, s.error().message());
  } else {
    failed = false;
    english = std::string(winwords::English().removed);
    shown = std::string(words.removed);
  }
  if (run.has_console) {
    out << english << "\n";
  } else if (!quiet && run.tell) {
    run.tell(shown, failed);
  }
  return failed ? 1 : 0;
}

base::Status CompleteInstall(const update::Client& client, const update::Manifest& manifest,
                             const std::string& program, int64_t build, const std::string& built_for,
                             const StartCheck& starts) {
  if (manifest.build != build || !winpath::Same(winpath::Base(program), kAppName)) return {};
  const std::string cli = winpath::Join(winpath::Dir(program), kCliName);
  const fs::path on_disk = winpath::OnDisk(cli);
  std::error_code ec;
  if (fs::exists(on_disk, ec) && starts(on_disk, build)) return {};
  const std::string key = built_for + "-cli";
  if (!manifest.files.contains(key)) return {};
  const std::string name(kCliName);
  auto got = client.Download(base::Context::Background(), manifest, key, on_disk);
  if (!got) return base::Wrap(name, got.error());
  if (auto s = starts(*got, build); !s) {
    fs::remove(*got, ec);
    return base::Wrap(name, s.error());
  }
  if (auto s = update::Swap(*got, on_disk); !s) {
    fs::remove(*got, ec);
    return base::Wrap(name, s.error());
  }
  base::Logf("update: the command-line program (%s) the install didn't get is in place", name);
  return {};
}

}  // namespace quillmere::wininstall
