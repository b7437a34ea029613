// `run`: the host start-up of a plain process, and its stop.

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/bytes.h"
#include "base/files.h"
#include "base/log.h"
#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/counts.h"
#include "cmd/quillmere-host/data_names.h"
#include "cmd/quillmere-host/direct_opener.h"
#include "cmd/quillmere-host/assistant.h"
#include "cmd/quillmere-host/away.h"
#include "cmd/quillmere-host/face_follow_ups.h"
#include "cmd/quillmere-host/features.h"
#include "cmd/quillmere-host/service_command.h"
#include "cmd/quillmere-host/setup_start.h"
#include "cmd/quillmere-host/version.h"
#include "host/host.h"
#include "host/machine.h"
#include "input/keys.h"
#include "logfile/logfile.h"
#include "mailbox/sender.h"
#include "mdns/mdns.h"
#include "relay/client.h"
#include "relayaddr/relayaddr.h"
#include "store/folders.h"
#include "winface/face.h"

namespace quillmere::cmd {

namespace {

constexpr int64_t kHostLogLimit = 4 << 20;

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

// The plain process's preparations.
struct Prepared {
  std::pair<int, int> size;
  std::shared_ptr<logfile::File> log;
};

Prepared Prepare(const GlobalFlags& f) {
  platform::PrepareSignals();
  auto size = ReadSize(f.size);
  if (!size) base::Fatal(base::Sprintf("size %q: %v", f.size, size.error()));
  Prepared p{*size, nullptr};
  if (!platform::StderrIsSeen()) {
    auto file = logfile::File::Use((std::filesystem::path(f.dir) / data_names::kHostLog).string(), kHostLogLimit);
    if (file) p.log = *file;
  }
  return p;
}

// The host's settings every role shares.
host::Config BaseConfig(const GlobalFlags& f) {
  host::Config cfg;
  cfg.name = f.name;
  cfg.model = host::Model();
  cfg.version = kVersion;
  cfg.build = std::strtoll(kBuild, nullptr, 10);
  cfg.threads = 0;  // chosen by each stream's picture size
  cfg.os = platform::OsName();
  cfg.os_version = platform::OsVersion();
  const auto& actions = cfg.os == "windows" ? input::WindowsActions() : input::LinuxActions();
  for (const auto& [byte, chord] : actions) cfg.actions[byte] = chord;
  cfg.own_dir = std::filesystem::path(f.dir).lexically_normal() != std::filesystem::path(store::UserDir()).lexically_normal();
  return cfg;
}

// The user's worker of the service: the features for the links the
// per-session host lends it, with no link port, relay or pairing of its own.
int RunWorker(const Invocation& inv, store::Store& store) {
  const GlobalFlags& f = inv.flags;
  ProcessRole& role = Role();
  host::Config cfg = BaseConfig(f);
  cfg.worker = true;
  cfg.pastes = [] { return true; };  // the worker's desktop always has its clipboard
  auto screen = platform::StartScreen(0, 0, static_cast<int>(f.hz));
  if (!screen) base::Fatal(screen.error().message());
  std::unique_ptr<Services> services = Services::Start(host::Host::NewOn(store, *screen, cfg), f, store, nullptr, cfg.Os());
  host::Host* const host = services->host.get();
  base::Logf("quillmere-host %s (build %s): the worker for %q", kVersion, kBuild, f.name);
  const base::Context over = role.stop.Child();
  base::Status worked = base::Ok();
  std::thread work([&] {
    worked = host->Work(std::move(role.from_host), std::move(role.to_host));
    over.Cancel();
  });
  (void)over.SleepFor(base::Duration::max());
  if (role.stop.Done()) base::Log("quillmere-host: asked to stop");
  services->Stop();  // closes the pipe, so the work ends
  work.join();
  if (!role.stop.Done()) base::Logf("worker: the host is gone (%v)", worked ? base::Error("the pipe closed") : worked.error());
  services.reset();
  platform::StopPlatform();
  return kExitOk;
}

}  // namespace

int ShowRunning(const Invocation& inv) {
  const Prepared prepared = Prepare(inv.flags);
  bool another = false;
  (void)platform::PrepareFace(inv.flags, another);  // shows the running copy's window
  base::Log(AlreadyRunning());
  HandSetupToRunning(inv.flags);
  return kExitOk;
}

int Run(const Invocation& inv, store::Store& store, const RunArgs& args) {
  const GlobalFlags& f = inv.flags;
  if (Role().kind == ProcessRole::Kind::kWorker) return RunWorker(inv, store);
  // The service's per-session host: no features (the worker runs them) and no pairing setup.
  const bool session_host = Role().kind == ProcessRole::Kind::kSessionHost;
  const Prepared prepared = Prepare(f);
  bool another = false;
  const std::shared_ptr<platform::Face> face = platform::PrepareFace(f, another);
  if (another || store.Running()) {
    base::Log(AlreadyRunning());
    HandSetupToRunning(f);
    return kExitOk;
  }
  std::shared_ptr<relayaddr::List> relay = relayaddr::Parse(f.relay);
  if (!winface::LoadSettings(f.dir).anywhere) relay.reset();

  if (f.relay_only && !relay) base::Fatal("-relay-only needs the relay (-relay)");
  if (!f.review_code.empty()) {
    if (base::Status s = store.KeepCode(f.review_code); !s) base::Fatal("-review-code: " + s.error().message());
  }
  store.Offer();
  store::Running announce;
  announce.relay = relay != nullptr;
  announce.port = static_cast<int>(f.port);
  announce.relay_only = f.relay_only;
  announce.kept_code = !f.review_code.empty();
  announce.name = f.name;
  if (base::Status s = store.SetRunning(announce); !s) base::Fatal(s.error().message());

  host::Config cfg = BaseConfig(f);
  if (relay) cfg.relay = relay->bases();
  // The worker's notes for phones away, left in their mailboxes from here.
  std::shared_ptr<mailbox::Sender> worker_mail;
  if (session_host) {
    worker_mail = std::make_shared<mailbox::Sender>();
    UseRelay(*worker_mail, relay, store);
    cfg.leave_note = [worker_mail](workbridge::MailMsg m, std::function<void(bool)> done) {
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
  auto setup = std::make_unique<SetupRun>(f, store, relay);
  setup->Configure(cfg);
  std::shared_ptr<setupcounts::Counts> counts =
      OpenCounts(f.dir, relay, !f.review_code.empty(), TestCopy(cfg.own_dir, f.dir));
  if (counts) {
    cfg.phone_introduced = [c = counts.get()](const std::string& via) {
      c->PhonePaired();
      if (!via.empty()) c->FirstLink(via);
    };
  }
  // A device paired anew inherits nothing its id had before; the features are made below.
  auto paired = std::make_shared<std::function<void(const std::string&)>>();
  cfg.paired = [paired](const std::string& device) {
    if (*paired) (*paired)(device);
  };
  // Relayed links may move onto a direct path, except on a relay-only host.
  if (!f.relay_only) cfg.direct = OpenDirect();

  auto screen = platform::StartScreen(prepared.size.first, prepared.size.second, static_cast<int>(f.hz));
  if (!screen) base::Fatal(screen.error().message());
  platform::KeepConsoleRunning();
  std::unique_ptr<Services> services = session_host ? Services::Bare(host::Host::NewOn(store, *screen, cfg))
                                                    : Services::Start(host::Host::NewOn(store, *screen, cfg), f,
                                                                      store, relay, cfg.Os());
  host::Host* const host = services->host.get();
  // Set before the link port listens, so before any link can pair.
  *paired = [away = std::weak_ptr(services->away)](const std::string& device) {
    if (auto a = away.lock()) a->Forget(device);
  };
  // The assistant tools over the services, and the transports that reach them.
  std::unique_ptr<Assistant> assistant =
      session_host ? nullptr : Assistant::Start(*services, f, store, relay, cfg.Os());

  base::Context stop = base::Context::Background().Child();
  CountStart(counts.get(), cfg.OsVersion(), store, args.pairing_mtime, f.from, stop);
  const std::string address = base::Sprintf(f.relay_only ? "127.0.0.1:%d" : ":%d", f.port);
  if (base::Status s = host->Listen(address); !s) {
    if (assistant) assistant->Stop();
    services->Stop();
    platform::StopPlatform();
    base::Fatal(s.error().message());
  }
  // Phones nearby find the computer by name; a relay-only host is not on the network.
  std::unique_ptr<mdns::Service> announced;
  if (!f.relay_only) {
    auto svc = mdns::Register(f.name, mdns::kServiceType, static_cast<int>(f.port),
                              mdns::HostTxt(store.HostIDHex(), f.name, cfg.Os()));
    if (svc) {
      announced = std::move(*svc);
    } else {
      base::Logf("host: phones nearby won't find this computer by itself (the pairing code's QR code still works): %v",
                 svc.error());
      announce.nearby = false;  // so that `pair` does not send the person to Nearby
      if (base::Status s = store.SetRunning(announce); !s) base::Logf("host: %v", s.error());
    }
  }
  // Anywhere access: each data socket the relay opens is served as a relayed link.
  std::unique_ptr<relay::Client> relay_client;
  std::thread relay_task;
  if (relay) {
    relay_client = std::make_unique<relay::Client>();
    relay_client->relay = relay;
    relay_client->room = store.Room();
    relay_client->secret = store.RelaySecret();
    relay_client->serve = [h = host](std::unique_ptr<relay::Socket> socket, const std::string& name) {
      h->Adopt(std::move(socket), name, true);
    };
    if (assistant) assistant->UseRelay(*relay_client);
    relay_task = std::thread([&] { relay_client->Run(stop); });
  }
  if (!session_host) {
    // The face asks about setup codes, so it comes before them.
    platform::FaceHost face_host;
    face_host.store = &store;
    face_host.host = host;
    face_host.setup = &setup->host();
    face_host.relay_on = relay != nullptr;
    face_host.relay_only = f.relay_only;
    face_host.port = int(f.port);
    FaceFollowUps(face_host, *services);
    platform::StartFace(face.get(), face_host, !f.no_window);
    setup->Start(relay_client ? std::function<bool()>([c = relay_client.get()] { return c->Up(); }) : nullptr);
  }
  base::Logf("quillmere-host %s (build %s): %q, %d device(s) paired. Pair another: quillmere-host pair", kVersion,
             kBuild, f.name, store.Devices().size());
  if (!session_host && store.Devices().empty() && platform::HasConsole() && f.setup.empty()) {
    Invocation pair{inv.flags, {}, inv.in, inv.out, inv.err};
    (void)Pair(pair, store);
  }

  std::thread keeper;
  if (session_host) {
    // The user's worker runs the features; the parent's stop request ends this process.
    keeper = std::thread([host, &f] { KeepWorker(*host, f.name, Role().stop); });
    (void)Role().stop.SleepFor(base::Duration::max());
    base::Log("quillmere-host: asked to stop");
  } else {
    platform::WaitForStop();
    platform::StopFace(face.get());
  }
  setup->Quit();
  stop.Cancel();
  if (keeper.joinable()) keeper.join();
  if (assistant) assistant->Stop();
  services->Stop();
  if (announced) announced->Close();
  if (relay_task.joinable()) relay_task.join();
  services.reset();
  setup.reset();
  if (counts) counts->Close();
  platform::StopPlatform();
  store.StopRunning();
  return kExitOk;
}

}  // namespace quillmere::cmd
