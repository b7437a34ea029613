// `run`: the host start-up of each process role, and its stop. What a role
// starts is its row of the role table (roles.h): one start-up, each of whose
// steps runs where the row has it.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "cmd/quillmere-host/assistant.h"
#include "cmd/quillmere-host/away.h"
#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/counts.h"
#include "cmd/quillmere-host/data_names.h"
#include "cmd/quillmere-host/direct_opener.h"
#include "cmd/quillmere-host/face_follow_ups.h"
#include "cmd/quillmere-host/features.h"
#include "cmd/quillmere-host/port_check.h"
#include "cmd/quillmere-host/roles.h"
#include "cmd/quillmere-host/service_command.h"
#include "cmd/quillmere-host/setup_start.h"
#include "cmd/quillmere-host/update_command.h"
#include "cmd/quillmere-host/version.h"
#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/log.h"
#include "core/logfile/logfile.h"
#include "host/host.h"
#include "host/input/keys.h"
#include "host/machine.h"
#include "net/mailbox/sender.h"
#include "net/mdns/mdns.h"
#include "net/relay/client.h"
#include "net/relayaddr/relayaddr.h"
#include "platform/windows/winface/face.h"
#include "platform/windows/winsvc/supervisor.h"

namespace quillmere::cmd {

namespace {


// "%dx%d": two whole numbers joined by "x".
base::Result<std::pair<int, int>> ReadSize(const std::string& text) {
  const size_t x = text.find('x');
  auto number = [](std::string_view s) -> std::optional<int> {
    if (s.empty() || s.size() > 9) return std::nullopt;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    int v = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return s[0] == '-' ? -v : v;
  };
  if (x == std::string::npos) return base::Fail("input does not match format");
  auto w = number(std::string_view(text).substr(0, x));
  auto h = number(std::string_view(text).substr(x + 1));
  if (!w || !h) return base::Fail("input does not match format");
  return std::pair{*w, *h};
}

// What a second start says: on Windows the running one shows its window; elsewhere it has none.
std::string AlreadyRunning() {
  return platform::OsName() == "windows" ? "Quillmere is already running here: showing its window"
                                         : "Quillmere is already running here (to pair a phone: quillmere-host pair)";
}

// What the Windows app face knows of this program.
winface::Program FaceProgram(const GlobalFlags& f) {
  winface::Program p;
  p.name = f.name;
  p.dir = f.dir;
  p.version = kVersion;
  p.build = kBuild;
  p.updates = [base = f.updates] { return UpdateClient(base); };
  p.key = UpdateKey();
  p.stderr_seen = platform::StderrIsSeen();
  p.stop = platform::RequestStop;
  return p;
}

// The screen's size, and the log file of a role that looks for its own.
struct Prepared {
  std::pair<int, int> size;
  std::shared_ptr<logfile::File> log;
};

// The -size flag's width and height, or the end of the program.
std::pair<int, int> SizeOf(const GlobalFlags& f) {
  auto size = ReadSize(f.size);
  if (!size) base::Fatal(base::Sprintf("size %q: %v", f.size, size.error()));
  return *size;
}

Prepared Prepare(const GlobalFlags& f, const RoleSteps& steps) {
  if (steps.stop == StopBy::kSignal) platform::PrepareSignals();
  Prepared p{SizeOf(f), nullptr};
  if (steps.prepares && !platform::StderrIsSeen()) {
    auto file = logfile::File::Use(f.dir / data_names::kHostLog, kHostLogLimit);
    if (file) {
      p.log = *file;
    } else {
      logfile::LogStaysOnStderr(file.error());
    }
  }
  return p;
}

// The host's settings every role shares.
host::Config BaseConfig(const GlobalFlags& f, const RoleSteps& steps) {
  host::Config cfg;
  cfg.name = f.name;
  cfg.model = host::Model();
  cfg.version = kVersion;
  cfg.build = std::strtoll(kBuild, nullptr, 10);
  cfg.threads = 0;  // chosen by each stream's picture size
  cfg.os = platform::OsName();
  cfg.os_version = platform::OsVersion();
  const auto& actions = cfg.os == "windows" ? host::input::WindowsActions() : host::input::LinuxActions();
  for (const auto& [byte, chord] : actions) cfg.actions[byte] = chord;
  cfg.own_dir = OwnDir(f);
  cfg.worker = steps.works;
  return cfg;
}

// The relay list of the role; checks -relay-only against it.
std::shared_ptr<relayaddr::List> RelayOf(const GlobalFlags& f, const RoleSteps& steps) {
  if (steps.relay == RelayFrom::kNone) return nullptr;
  std::shared_ptr<relayaddr::List> relay = relayaddr::Parse(f.relay);
  if (steps.relay == RelayFrom::kFlagsAndSettings && !winface::LoadSettings(f.dir).anywhere) relay.reset();
  if (f.relay_only && !relay) base::Fatal(kRelayOnlyNeedsRelay);
  return relay;
}

// A pairing code on offer, and running.json for the other commands; the folder is claimed first, so a second
// host's code never replaces the first one's.
store::Running Announce(const GlobalFlags& f, store::Store& store, bool relay_on) {
  if (base::Status s = store.ClaimRunning(); !s) base::Fatal(s.error().message());
  if (!f.review_code.empty()) {
    if (base::Status s = store.KeepCode(f.review_code); !s) base::Fatal("-review-code: " + s.error().message());
  }
  store.Offer();
  store::Running announce;
  announce.relay = relay_on;
  announce.port = static_cast<int>(f.port);
  announce.relay_only = f.relay_only;
  announce.kept_code = !f.review_code.empty();
  announce.name = f.name;
  announce.mcp_port = static_cast<int>(f.mcp_port);
  if (base::Status s = store.SetRunning(announce); !s) base::Fatal(s.error().message());
  return announce;
}

// The install counts, each phone that pairs counted in them.
std::shared_ptr<setupcounts::Counts> CountsOf(const GlobalFlags& f, host::Config& cfg,
                                               const std::shared_ptr<relayaddr::List>& relay) {
  std::shared_ptr<setupcounts::Counts> counts =
      OpenCounts(f.dir, relay, !f.review_code.empty(), TestCopy(cfg.own_dir, f.dir));
  if (counts) {
    cfg.phone_introduced = [c = counts.get()](const std::string& via) {
      c->PhonePaired();
      if (!via.empty()) c->FirstLink(via);
    };
  }
  return counts;
}

// The longest the rest of a host with links waits for the screen to make its
// first picture ready: the link port opens a second later at most.
constexpr base::Duration kFirstPictureWait = std::chrono::seconds(1);

// The first phone's picture comes first: a phone that links the moment the
// port opens then finds it ready, rather than set up while the features (the
// sound server above all) start their programs beside it.
void FirstPictureFirst(host::screen::Screen& screen) {
  auto* prepared = host::screen::As<host::screen::Prepared>(&screen);
  if (prepared == nullptr) return;
  const auto t0 = base::Clock::now();
  const bool ready = prepared->WaitPrepared(kFirstPictureWait);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - t0);
  if (ready) {
    base::Logf("host: the first picture is ready (%v)", took);
  } else {
    base::Logf("host: the first picture isn't ready after %v; the host starts without it", took);
  }
}

// How phones reach a host that has links of its own: the link port, the
// mDNS announcement and the relay client. Closed in the reverse order.
class Reach {
 public:
  // Listens on the link port, or ends the program (having stopped what `stop` stops).
  Reach(const GlobalFlags& f, store::Store& store, host::Host& host, store::Running& announce,
        const std::shared_ptr<relayaddr::List>& relay, const std::function<void()>& stop) {
    const std::string address = base::Sprintf(f.relay_only ? "127.0.0.1:%d" : ":%d", f.port);
    if (base::Status s = host.Listen(address); !s) {
      stop();
      platform::StopPlatform();
      base::Fatal(s.error().message());
    }
    // Phones nearby find the computer by name; a relay-only host is not on the network.
    if (!f.relay_only) {
      auto svc = mdns::Register(f.name, mdns::kServiceType, static_cast<int>(f.port),
                                mdns::HostTxt(store.HostIDHex(), f.name, host.config().Os()));
      if (svc) {
        announced_ = std::move(*svc);
      } else {
        base::Logf(
            "host: phones nearby won't find this computer by itself (the pairing code's QR code still works): %v",
            svc.error());
        announce.nearby = false;  // so that `pair` does not send the person to Nearby
        if (base::Status s = store.SetRunning(announce); !s) base::Logf("host: %v", s.error());
      }
    }
    // Anywhere access: each data socket the relay opens is served as a relayed link.
    if (relay) {
      relay_ = std::make_unique<relay::Client>();
      relay_->relay = relay;
      relay_->room = store.Room();
      relay_->secret = store.RelaySecret();
      relay_->serve = [h = &host](std::unique_ptr<relay::Socket> socket, const std::string& name) {
        h->Adopt(std::move(socket), name, true);
      };
    }
  }
  // The relay client, before it runs; null without the relay.
  relay::Client* relay() { return relay_.get(); }
  void RunRelay(const base::Context& stop) {
    if (relay_) task_ = std::thread([this, stop] { relay_->Run(stop); });
  }
  // After the host closed: the announcement withdrawn and the relay client's task ended (its context done).
  void Close() {
    if (announced_) announced_->Close();
    if (task_.joinable()) task_.join();
  }
  ~Reach() { Close(); }

 private:
  std::unique_ptr<mdns::Service> announced_;
  std::unique_ptr<relay::Client> relay_;
  std::thread task_;
};

// The role's host, each step there when its row has it, in the order the
// steps build on each other; stopped in the reverse order.
int RunRole(const Invocation& inv, store::Store& store, const RunArgs& args, const RoleSteps& steps) {
  const GlobalFlags& f = inv.flags;
  ProcessRole& role = Role();
  const Prepared prepared = Prepare(f, steps);
  // The face: the tray and its window, the keep-awake and the updates.
  std::shared_ptr<winface::App> face;
  bool another = false;
  if (steps.tray || steps.keeps_awake || steps.updates != NewBuild::kNone) {
    face = winface::App::Prepare(FaceProgram(f), another, steps.prepares);
  }
  if (steps.prepares) {
    // Claimed before anything of the host's is made: a second host started at the same moment finds the folder
    // held and leaves the first one's sockets and files alone.
    const base::Status claimed = another ? base::Status(base::Fail(store::ErrHeldElsewhere())) : store.ClaimRunning();
    if (!claimed && claimed.error().Is(store::ErrHeldElsewhere())) {
      base::Log(AlreadyRunning());
      HandSetupToRunning(f);
      return kExitOk;
    }
    if (!claimed) base::Fatal(claimed.error().message());
  }
  const std::shared_ptr<relayaddr::List> relay = RelayOf(f, steps);
  store::Running announce;
  if (steps.announces) announce = Announce(f, store, relay != nullptr);

  host::Config cfg = BaseConfig(f, steps);
  if (relay) cfg.relay = relay->bases();
  if (steps.works) cfg.pastes = [] { return true; };  // the worker's desktop always has its clipboard
  // The worker's notes for phones away, left in their mailboxes from here.
  auto worker_mail = steps.keeps_worker ? std::make_shared<mailbox::Sender>() : nullptr;
  if (worker_mail) {
    UseRelay(*worker_mail, relay, store);
    cfg.leave_note = [worker_mail](host::workbridge::MailMsg m, std::function<void(bool)> done) {
      mailbox::Note note;
      note.what = std::move(m.what);
      note.device = std::move(m.device);
      note.plaintext = std::move(m.note);
      note.quiet = m.quiet;
      note.maybe = m.maybe;
      note.once = m.once;
      note.done = std::move(done);
      worker_mail->Leave(std::move(note));
    };
  }
  std::unique_ptr<SetupRun> setup = steps.setup ? std::make_unique<SetupRun>(f, store, relay) : nullptr;
  if (setup) setup->Configure(cfg);
  const std::shared_ptr<setupcounts::Counts> counts = steps.counts ? CountsOf(f, cfg, relay) : nullptr;
  base::Log(RoleLine(AsRun(steps, {relay != nullptr, counts != nullptr, face != nullptr, !f.no_window})));
  // A device paired anew inherits nothing its id had before; the features are made below.
  auto paired = std::make_shared<std::function<void(const std::string&)>>();
  if (steps.features) {
    cfg.paired = [paired](const std::string& device) {
      if (*paired) (*paired)(device);
    };
  }
  // Relayed links may move onto a direct path, except on a relay-only host.
  if (steps.links && !f.relay_only) cfg.direct = OpenDirect();

  // Without links, a screen for the desktop's parts alone: the picture is the session host's.
  auto screen = platform::StartScreen(prepared.size.first, prepared.size.second, static_cast<int>(f.hz));
  if (!screen) base::Fatal(screen.error().message());
  platform::KeepConsoleRunning();
  if (steps.links) FirstPictureFirst(**screen);
  std::unique_ptr<Services> services =
      steps.features ? Services::Start(host::Host::NewOn(store, *screen, cfg), f, store, relay, cfg.Os())
                     : Services::Bare(host::Host::NewOn(store, *screen, cfg));
  host::Host* const host = services->host.get();
  services->end_desktop = platform::StopPlatform;
  // Set before the link port listens, so before any link can pair.
  if (steps.features) {
    *paired = [away = std::weak_ptr(services->away)](const std::string& device) {
      if (auto a = away.lock()) a->Forget(device);
    };
  }
  // The assistant tools over the services, and the transports that reach them.
  std::unique_ptr<Assistant> assistant =
      steps.features ? Assistant::Start(*services, f, store, relay, cfg.Os()) : nullptr;

  base::Context stop = base::Context::Background().Child();
  CountStart(counts.get(), cfg.OsVersion(), store, args.pairing_mtime, f.from, stop);
  std::optional<Reach> reach;
  if (steps.links) {
    reach.emplace(f, store, *host, announce, relay, [&] {
      if (assistant) assistant->Stop();
      services->Stop();
    });
    if (reach->relay() && assistant) assistant->UseRelay(*reach->relay());
    reach->RunRelay(stop);
  }
  // The end of the wait of a role its parent stops: that stop, a new build in place, or the worker pipe's end.
  const base::Context over = steps.stop == StopBy::kParent ? role.stop.Child() : base::Context::Background().Child();
  auto new_build = std::make_shared<std::atomic<bool>>(false);
  // The face asks about setup codes, so it comes before them.
  winface::Host face_host;
  face_host.store = &store;
  face_host.host = host;
  if (setup) face_host.setup = &setup->host();
  if (steps.features) FaceFollowUps(face_host, *services);
  if (steps.updates == NewBuild::kEndsForIt) {
    face_host.new_build = [new_build, over] {
      *new_build = true;
      over.Cancel();
    };
  }
  if (face) face->Start(face_host, steps.tray && !f.no_window);
  if (setup) {
    relay::Client* const relay_client = reach ? reach->relay() : nullptr;
    setup->Start(relay_client ? std::function<bool()>([relay_client] { return relay_client->Up(); }) : nullptr);
  }
  if (steps.links) {
    base::Logf("quillmere-host %s (build %s): %q, %d device(s) paired. Pair another: quillmere-host pair", kVersion,
               kBuild, f.name, store.Devices().size());
  } else {
    base::Logf("quillmere-host %s (build %s): the worker for %q", kVersion, kBuild, f.name);
  }
  if (steps.first_pairing && store.Devices().empty() && platform::HasConsole() && f.setup.empty()) {
    Invocation pair{inv.flags, {}, inv.in, inv.out, inv.err};
    (void)Pair(pair, store);
  }
  // The user's worker runs the features, for as long as this process runs.
  std::thread keeper;
  if (steps.keeps_worker) keeper = std::thread([host, words = WorkerWords(f), over] { KeepWorker(*host, words, over); });
  base::Status worked = base::Ok();
  std::thread work;
  if (steps.works) {
    work = std::thread([&] {
      worked = host->Work(std::move(role.from_host), std::move(role.to_host));
      over.Cancel();
    });
  }

  if (steps.stop == StopBy::kSignal) {
    platform::WaitForStop();
  } else {
    (void)over.SleepFor(base::Duration::max());
    if (role.stop.Done()) base::Log("quillmere-host: asked to stop");
  }
  if (face) face->Stop();
  if (setup) setup->Quit();
  stop.Cancel();
  if (keeper.joinable()) keeper.join();
  if (assistant) assistant->Stop();
  services->Stop();  // closes the worker pipe, so the work ends
  if (work.joinable()) {
    work.join();
    if (!role.stop.Done()) {
      base::Logf("worker: the host is gone (%v)", worked ? base::Error("the pipe closed") : worked.error());
    }
  }
  if (reach) reach->Close();
  services.reset();
  setup.reset();
  if (counts) counts->Close();
  platform::StopPlatform();
  if (steps.announces) store.StopRunning();
  // The service starts a new session host on the new build when this one ends so.
  return *new_build && !role.stop.Done() ? int(winsvc::kNewBuild) : kExitOk;
}

}  // namespace

int ShowRunning(const Invocation& inv) {
  const Prepared prepared = Prepare(inv.flags, StepsOf(ProcessRole::Kind::kPlain));
  bool another = false;
  (void)winface::App::Prepare(FaceProgram(inv.flags), another, true);  // shows the running copy's window
  base::Log(AlreadyRunning());
  HandSetupToRunning(inv.flags);
  return kExitOk;
}

int Run(const Invocation& inv, store::Store& store, const RunArgs& args) {
  return RunRole(inv, store, args, StepsOf(Role().kind));
}

}  // namespace quillmere::cmd
