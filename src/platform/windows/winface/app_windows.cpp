// The Windows app face: the tray, the keep-awake, restarts and the
// automatic updates, on one service: the keep-awake ticks as a timer of its
// strand; the updates tick as its blocking work (an attempt downloads); the
// wait for a free host before starting again for anywhere access runs as a
// task of its own, so that neither holds the other.

#include <winsock2.h>  // before windows.h: the host's headers bring the sockets
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/base/log.h"
#include "core/base/path_text.h"
#include "core/base/service.h"
#include "core/netif/netif.h"
#include "core/proc/batch.h"
#include "core/proc/proc.h"
#include "core/proc/start_windows.h"
#include "host/host.h"
#include "host/setuphost/setup_host.h"
#include "net/pairlink/pairlink.h"
#include "net/setupcode/code.h"
#include "net/store/store.h"
#include "net/update/files.h"
#include "net/update/place.h"
#include "platform/windows/winface/app.h"
#include "platform/windows/wininstall/flow.h"
#include "platform/windows/winparts/winparts.h"
#include "platform/windows/winui/app.h"
#include "platform/windows/winui/dialogs.h"
#include "platform/windows/winwords/words.h"

namespace quillmere::winface {


namespace {

void LogIf(std::string_view what, const base::Status& s) {
  if (!s) base::Logf("host: %s: %v", what, s.error());
}

// An unset variable and an empty one both come back as an empty string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Removes the variable from this process's environment (and so from the programs it starts).
void Unset(const char* name) { _putenv_s(name, ""); }

// This process's arguments after the program's name.
std::vector<std::string> ProcessArgs() {
  std::vector<std::string> out;
  int n = 0;
  // Read as UTF-16 from the system, so that a path in any script survives. Index 0, the program's
  // name, is skipped below.
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; argv && i < n; ++i) out.push_back(winui::FromUtf16(std::u16string(argv[i], argv[i] + wcslen(argv[i]))));
  // The array and its strings are one block, given back with a single LocalFree.
  if (argv) LocalFree(argv);
  return out;
}

}  // namespace

class WindowsApp : public App {
 public:
  explicit WindowsApp(Program program) : program_(std::move(program)), args_(ProcessArgs()) {}
  ~WindowsApp() override { Stop(); }

  void Start(const Host& h, bool show_tray) override {
    h_ = h;
    // Empty when the program's own path can't be found; StartUpdates then does nothing.
    exe_ = update::RunningProgram().value_or(std::filesystem::path());
    if (!h_.new_build) StartTray(show_tray);
    service_.Post([this] { KeepAwake(); });
    StartUpdates();
  }

  void StartTray(bool show_tray) {
    // No linked phone counts as a first run: pairing is opened and the window shown without being
    // asked for.
    const bool first_run = h_.store->Devices().empty();
    if (first_run) (void)h_.store->OpenPairing(base::Duration(0));
    const bool show = !Env("QUILLMERE_SHOW").empty();
    // SetAnywhere's restart sets this variable. It is removed once read, so that programs started
    // from here don't inherit a request already answered.
    if (show) Unset("QUILLMERE_SHOW");
    // Set whether or not the icon is shown, since the question doesn't go through ui_.
    if (h_.setup) {
      h_.setup->ask = [](const std::string& code) {
        return winui::Ask(winwords::Current().AddPhoneQuestion(setupcode::Shown(code)), true);
      };
    }
    if (show_tray) {
      auto app = winui::App::Start(
          [](const std::string& path) { LogIf("showing " + path, winparts::Show(path)); }, MakeModel());
      if (!app) {
        base::Logf("host: no icon or window (%v): Quillmere runs without them", app.error());
      } else {
        // Taken only after App::Start has returned, so that the model's State, which needs mu_
        // too, can run while the icon is being made.
        std::lock_guard lock(mu_);
        ui_ = std::move(*app);
        if (first_run || show) ui_->Show();
      }
    }
  }

  void Stop() override {
    // The timers and tasks end first: a later tick of StayAwake would otherwise ask for the power
    // request again after it is dropped on the next line.
    service_.Stop();
    awake_.Set(false, false);
    std::unique_ptr<winui::App> ui;
    {
      // ui_ is moved out under the lock and closed outside it, so that a callback needing mu_,
      // such as State, isn't held up by the closing. A Notify from here on finds ui_ empty and
      // writes to the log.
      std::lock_guard lock(mu_);
      ui = std::move(ui_);
    }
    if (ui) ui->Close();
  }

  void Notify(const std::string& title, const std::string& body, const std::string& path) {
    // Held through the balloon as well, so that Stop can't take ui_ away between the check and the
    // call.
    std::lock_guard lock(mu_);
    if (ui_) {
      ui_->Notify(title, body, path);
    } else {
      base::Logf("host: %s: %s", title, body);
    }
  }

 private:
  // Every 2 s (the first 2 s after the start), on the strand.
  void KeepAwake() {
    // Armed again only after StayAwake has returned, so ticks don't overlap; they lie 2 s plus its
    // work apart.
    keep_awake_.Arm(std::chrono::seconds(2), [this] {
      StayAwake();
      KeepAwake();
    });
  }

  // The window reads through State and changes things through the other callbacks. They capture
  // this, so the window has to be closed, as Stop does, before the fields go.
  winui::Model MakeModel() {
    winui::Model m;
    m.name = program_.name;
    m.version = program_.version;
    m.build = program_.build;
    m.state = [this] { return State(); };
    m.new_code = [this] { NewCode(); };
    m.set_paused = [this](bool on) { h_.host->SetPaused(on); };
    m.set_anywhere = [this](bool on) { SetAnywhere(on); };
    m.set_start_at_sign_in = [this](bool on) {
      LogIf("starting at sign-in", winparts::SetStartAtSignIn(base::PathText(exe_), on));
    };
    m.set_stay_awake = [this](bool on) {
      Change([on](winface::Settings& s) { s.stay_awake = on; });
      // Applied at once instead of at the next tick, which may be 2 s away.
      StayAwake();
    };
    m.set_awake_on_battery = [this](bool on) {
      if (h_.keeper) LogIf("staying awake on battery", h_.keeper->SetOnBattery(on));
    };
    // Left unset where continues don't run, as link_with_code is without a setup.
    // set_awake_on_battery above is set in any case and looks for the keeper when called.
    if (h_.continues) {
      m.cancel_continue = [this](const std::string& id) { LogIf("cancelling the continue", h_.continues->Cancel(id)); };
    }
    m.set_auto_update = [this](bool on) { LogIf("automatic updates", update::SetEnabled(program_.dir, on)); };
    m.forget = [this](const winui::Phone& p) {
      // Forgotten in the store before its link is cut; the other way round, the phone could link
      // again in between.
      if (h_.store->Forget(p.id)) {
        h_.host->Unlink(p.id);
        base::Logf("host: %s was forgotten here: it needs a pairing code to link again", p.name);
      }
    };
    if (h_.setup) {
      m.link_with_code = [this](const std::string& code) {
        h_.setup->RequestLater(host::setuphost::NewSetupID(), code, false);
      };
    }
    m.use_own_code = [this] { NewCode(); };
    m.quit = [this] {
      if (h_.setup) h_.setup->Quit();
      program_.stop();
    };
    return m;
  }

  // State shows a code only while pairing is open, so opening it last is what brings the new code
  // to the window.
  void NewCode() {
    if (h_.setup) h_.setup->UseOwnCode();
    h_.store->Offer();
    LogIf("opening pairing", h_.store->OpenPairing(base::Duration(0)));
  }

  // Changes the settings in memory, then writes them. A failed write is only logged: the change
  // then holds until this process ends. The file is written from a copy outside the lock, so that
  // a slow disk doesn't hold up State.
  void Change(const std::function<void(winface::Settings&)>& fn) {
    winface::Settings s;
    {
      std::lock_guard lock(mu_);
      fn(settings_);
      s = settings_;
    }
    LogIf("keeping the settings", SaveSettings(program_.dir, s));
  }

  // Saves the choice and sees that one restart task runs; the next copy reads the choice from
  // settings.json. anywhere_started_ stays true, so switching off and on again while the task
  // waits gives one restart, with the last choice saved.
  void SetAnywhere(bool on) {
    Change([on](winface::Settings& s) { s.anywhere = on; });
    {
      std::lock_guard lock(mu_);
      note_ = winwords::Current().restarting_for_anywhere;
      if (anywhere_started_) return;
      anywhere_started_ = true;
    }
    service_.Spawn([this](std::stop_token) {
      Restart r;
      r.in_use = [this] { return h_.host->InUse(); };
      r.waiting = [this] {
        // Called at each check that finds the host in use, 2 s apart. It replaces the note set
        // above, also after a second switch has put that one back.
        std::lock_guard lock(mu_);
        note_ = winwords::Current().anywhere_when_done;
      };
      r.close_host = [this] { h_.host->Close(); };
      r.start = [this] {
        const std::vector<std::string> extra = {"QUILLMERE_SHOW=1"};
        return StartAgain(extra);
      };
      // With its host closed, a copy that can't start the next one ends
      // rather than show a window that serves nothing.
      if (const base::Status s = RestartWhenFree(service_.context(), r); !s) {
        base::Fatal(base::Sprintf("starting again: %v", s.error()));
      }
    });
  }

  // Starts the next copy of this program and, only when that worked, ends this one through stop.
  // After a failure this process is still there to try again, which RestartWhenFree relies on.
  base::Status StartAgain(std::span<const std::string> extra) {
    std::vector<std::string> words = {winui::FromUtf16(exe_.u16string())};
    for (const std::string& a : winface::RestartArgs(args_)) words.push_back(a);
    proc::WindowsStart start;
    start.program = words[0];
    start.line = proc::WindowsCommandLine(words);
    // In a process group of its own, so that Ctrl+C in a shared console doesn't reach the new
    // copy.
    start.flags = CREATE_NEW_PROCESS_GROUP;
    // The new copy finds this process's id in WaitForRestarter and waits for it to end, so that it
    // doesn't take this copy for a second one running on the data folder.
    start.env = winface::RestartEnv(proc::Environment(), GetCurrentProcessId(), extra);
    if (program_.stderr_seen) {
      start.in = GetStdHandle(STD_INPUT_HANDLE);
      start.out = GetStdHandle(STD_OUTPUT_HANDLE);
      start.err = GetStdHandle(STD_ERROR_HANDLE);
    }
    start.op = "CreateProcess " + words[0];
    if (auto started = proc::StartWindowsProcess(start); !started) return base::Fail(started.error());
    program_.stop();
    return {};
  }

  void StayAwake() {
    winface::Settings s;
    {
      std::lock_guard lock(mu_);
      s = settings_;
    }
    const auto [on_battery, charge] = winparts::Battery();
    (void)charge;
    // With a phone linked, on battery and no picture being sent, this gives system true and
    // display false, whatever the stay-awake setting.
    const winface::Awake want =
        winface::WantAwake(!h_.host->Linked().empty(), s.stay_awake, on_battery, h_.host->Streaming());
    // The wish is compared with awake_ and not with logged_, which only keeps the log line from
    // repeating.
    const auto [system, display] = awake_.State();
    if (want.system != system || want.display != display) {
      // Said once for each new wish, even where the system refuses the request and it is tried again.
      if (!logged_ || *logged_ != want) {
        base::Logf("host: keeping this PC awake: %t, its display on: %t", want.system, want.display);
        logged_ = want;
      }
      awake_.Set(want.system, want.display);
    }
  }

  // A new snapshot for each call. Only the settings, the note and the addresses are read under
  // mu_; the host, the store and the setup are asked outside it, so the parts may be a moment
  // apart.
  winui::State State() {
    winui::State st;
    const auto now = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
    std::vector<std::string> addrs;
    {
      std::lock_guard lock(mu_);
      // The interfaces are listed at most once in 10 s, however often the window asks. addrs_at_
      // starts at the epoch, so the first call lists them.
      if (now - addrs_at_ > std::chrono::seconds(10)) {
        addrs_ = pairlink::Addresses(netif::SystemInterfaces());
        addrs_at_ = now;
      }
      st.anywhere = settings_.anywhere;
      st.stay_awake = settings_.stay_awake;
      st.note = note_;
      addrs = addrs_;
    }
    st.linked = h_.host->Linked();
    st.paused = h_.host->Paused();
    st.start_at_sign_in = winparts::StartsAtSignIn(base::PathText(exe_));
    st.auto_update = update::Enabled(program_.dir);
    if (h_.keeper) {
      st.awake_on_battery = h_.keeper->OnBattery();
      st.awake_for_continue = h_.keeper->Held();
    }
    if (h_.continues) st.continues = winface::ContinueList(h_.continues->Entries());
    const store::PairingWindow w = h_.store->PairingOpen();
    st.pairing_open = w.open;
    st.until = w.end;
    if (h_.setup) {
      const host::setuphost::SetupStatus ss = h_.setup->Status();
      if (ss.state == "armed" || ss.state == "starting") {
        st.setup_code = setupcode::Shown(ss.code);
        // An armed code carries its own end. One that is starting is shown for 15 minutes from its
        // status time: with at = 10:00, until 10:15.
        st.setup_until = ss.state == "armed" ? ss.until : ss.at + std::chrono::minutes(15);
      } else if (st.note.empty()) {
        // Reached only when note_ was empty, so the outcome of a setup doesn't hide the note about
        // a pending restart.
        const winwords::Words& say = winwords::Current();
        st.note = host::setuphost::SetupNote({std::string(say.setup_failed), std::string(say.setup_unsent),
                                        std::string(say.setup_expired), std::string(say.setup_gone)},
                                       now, !st.linked.empty(), ss);
      }
    }
    const std::string code = h_.store->Code();
    // Eight characters are shown in two groups, ABCD1234 as ABCD-1234. With another length, or
    // with pairing closed, code and link both stay empty.
    if (code.size() == 8 && st.pairing_open) {
      st.code = code.substr(0, 4) + "-" + code.substr(4);
      // The link needs the port and relay state of a running host; until Running gives them, the
      // code is shown without a link.
      if (auto running = h_.store->Running()) {
        pairlink::LinkInfo info;
        info.host_id = h_.store->HostIDHex();
        info.name = program_.name;
        info.room = h_.store->Room();
        info.os = "windows";
        info.relay_on = running->relay;
        info.port = running->port;
        if (!running->relay_only) info.addrs = addrs;
        st.link = pairlink::PairingLink(info, st.code);
      }
    }
    auto devices = h_.store->Devices();
    // Last seen first. The sort is stable, so phones with equal times keep the store's order
    // instead of changing places between snapshots.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const store::Device& a, const store::Device& b) { return a.last_seen > b.last_seen; });
    for (const store::Device& d : devices) st.phones.push_back({d.id, d.name, d.last_seen});
    return st;
  }

  void StartUpdates() {
    const std::filesystem::path running = exe_;
    if (running.empty()) return;
    update::AutoUpdate::Config c;
    c.dir = program_.dir;
    c.running = running;
    // Reads "412" as 412; a text that doesn't begin with a number gives 0.
    c.build = std::strtoll(program_.build.c_str(), nullptr, 10);
    // Everything is captured by value, so an attempt, which runs as blocking work, reads no field
    // of the face.
    c.attempt = [updates = program_.updates, key = program_.key, running, build = c.build] {
      const update::Client client = updates();
      // An install brings the app alone: the command-line program comes with the first check.
      return update::Install(client, key, build, running, [&](const update::Manifest& m) {
        return wininstall::CompleteInstall(client, m, base::PathText(running), build, wininstall::kBuiltFor,
                                           update::Starts);
      });
    };
    c.in_use = [this] { return h_.host->InUse(); };
    c.close_host = [this] { h_.host->Close(); };
    // With new_build set, no copy is started here, as the service does that. Otherwise StartAgain
    // gets no QUILLMERE_SHOW, so a restart for an update doesn't ask for the window.
    c.restart = [this](const std::filesystem::path&) -> base::Status {
      if (!h_.new_build) return StartAgain({});
      h_.new_build();
      return base::Ok();
    };
    // A copy of what ProgramsNow found when Prepare ran, not of what lies on the disk by the time
    // it is needed.
    c.put_back = [programs = programs_] { return update::PutBackUpdate(programs); };
    // Read before c is moved away below.
    update_every_ = c.every;
    c.stop = [](const base::Error& e) { base::Fatal(base::Sprintf("update: starting again: %v", e)); };
    updates_ = std::make_unique<update::AutoUpdate>(std::move(c), base::Clock::now());
    TickUpdates();
  }

  // Every `every` of the task's, as blocking work: an attempt downloads and installs.
  void TickUpdates() {
    // Armed again only after Tick has returned: a long download delays the next tick instead of
    // overlapping it. The first tick comes one full interval after the start.
    updates_timer_.ArmWork(update_every_, [this](std::stop_token) {
      updates_->Tick(base::Clock::now());
      TickUpdates();
    });
  }

 public:
  // Both are filled by Prepare before anyone else has the face; from then on settings_ is used
  // only under mu_.
  update::Programs programs_;
  winface::Settings settings_;

 private:
  const Program program_;
  std::vector<std::string> args_;
  Host h_;
  std::filesystem::path exe_;
  winparts::Awake awake_;
  // Guards settings_, ui_, note_, addrs_, addrs_at_ and anywhere_started_. It isn't recursive:
  // don't call Change or Notify while holding it.
  std::mutex mu_;
  std::unique_ptr<winui::App> ui_;
  std::string note_;
  std::vector<std::string> addrs_;
  base::Time addrs_at_{};
  bool anywhere_started_ = false;
  // The wish last written to the log, empty until there has been one.
  std::optional<Awake> logged_;
  std::unique_ptr<update::AutoUpdate> updates_;
  base::Duration update_every_{};
  // Last: stopped first, so that nothing it runs outlives the fields above.
  base::Service service_;
  base::Timer keep_awake_{service_};
  base::Timer updates_timer_{service_};
};

namespace {
std::mutex face_mu;
// Weak, so that this doesn't keep the face alive; once its owner lets go, Notify writes to the
// log.
std::weak_ptr<WindowsApp> current_face;
}  // namespace

// Has to run before Prepare, which would otherwise find the ending copy's mutex and take it for
// another running copy.
void WaitForRestarter() {
  // A value that is no process id is left alone.
  if (auto pid = AfterPid(Env("QUILLMERE_AFTER"))) {
    Unset("QUILLMERE_AFTER");
    // A process that has already gone can't be opened, and then there is nothing to wait for.
    if (HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, *pid)) {
      WaitForSingleObject(p, 15000);
      CloseHandle(p);
    }
  }
}

std::shared_ptr<App> App::Prepare(const Program& program, bool& another_runs, bool one_copy) {
  another_runs = false;
  if (one_copy) {
    static HANDLE only_one = nullptr;  // held for the life of the process
    only_one = CreateMutexW(nullptr, FALSE, winui::Wide(OnlyOneName(program.dir)).c_str());
    // CreateMutexW gives a handle for an existing name too; only the last error tells the two
    // cases apart, so no other call may come between. The mutex is not owned: that it exists is
    // the sign.
    if (only_one != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
      winui::App::ShowRunning();
      another_runs = true;
      return nullptr;
    }
  }
  auto face = std::make_shared<WindowsApp>(program);
  face->settings_ = LoadSettings(program.dir);
  if (auto running = update::RunningProgram()) {
    // Noted before CleanUp touches the files beside the program.
    face->programs_ = update::ProgramsNow(*running);
    update::CleanUp(*running);
    for (const update::ProgramFile& f : update::kProgramFiles) update::CleanUp(running->parent_path() / f.name);
  }
  std::lock_guard lock(face_mu);
  current_face = face;
  return face;
}

// Balloons of the file centre through the face, once there is one.
void Notify(const std::string& title, const std::string& body, const std::string& path) {
  std::shared_ptr<WindowsApp> face;
  {
    // Held only to take the pointer. The shared_ptr then keeps the face alive through its Notify,
    // even if the owner lets go meanwhile.
    std::lock_guard lock(face_mu);
    face = current_face.lock();
  }
  if (face) {
    face->Notify(title, body, path);
  } else {
    base::Logf("host: %s: %s", title, body);
  }
}

}  // namespace quillmere::winface
