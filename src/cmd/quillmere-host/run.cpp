// `run`: the host start-up of a plain process, and its stop.

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agents/limits/feature.h"
#include "base/bytes.h"
#include "base/files.h"
#include "base/log.h"
#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/counts.h"
#include "cmd/quillmere-host/setup_start.h"
#include "cmd/quillmere-host/direct_opener.h"
#include "cmd/quillmere-host/version.h"
#include "agents/guard/desk.h"
#include "apps/shell.h"
#include "host/apps_feature.h"
#include "host/agent_context.h"
#include "host/apps_feature.h"
#include "host/deck_feature.h"
#include "files/local.h"
#include "host/files_feature.h"
#include "host/guard_feature.h"
#include "agents/sessions/actor.h"
#include "host/sessions_feature.h"
#include "host/host.h"
#include "host/sound_feature.h"
#include "host/machine.h"
#include "input/keys.h"
#include "logfile/logfile.h"
#include "mdns/mdns.h"
#include "mailbox/sender.h"
#include "midi/feature.h"
#include "relay/client.h"
#include "relayaddr/relayaddr.h"
#include "store/folders.h"
#include "workkind/feature.h"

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

// The "anywhere" switch of settings.json; on when the file is absent or unreadable.
bool AnywhereOn(const std::filesystem::path& dir) {
  auto text = base::ReadFile(dir / "settings.json");
  if (!text) return true;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return true;
  auto it = j->find("anywhere");
  return it == j->end() || !it->is_boolean() || it->get<bool>();
}

constexpr const char* kAlreadyRunning = "Quillmere is already running here: showing its window";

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
    auto file = logfile::File::Use((std::filesystem::path(f.dir) / "host.log").string(), kHostLogLimit);
    if (file) p.log = *file;
  }
  return p;
}

}  // namespace

int ShowRunning(const Invocation& inv) {
  const Prepared prepared = Prepare(inv.flags);
  base::Log(kAlreadyRunning);
  HandSetupToRunning(inv.flags);
  return kExitOk;
}

int Run(const Invocation& inv, store::Store& store, const RunArgs& args) {
  const GlobalFlags& f = inv.flags;
  const Prepared prepared = Prepare(f);
  if (auto running = store.Running()) {
    base::Log(kAlreadyRunning);
    HandSetupToRunning(f);
    return kExitOk;
  }
  std::shared_ptr<relayaddr::List> relay = relayaddr::Parse(f.relay);
  if (!AnywhereOn(f.dir)) relay.reset();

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

  host::Config cfg;
  cfg.name = f.name;
  cfg.model = host::Model();
  cfg.version = kVersion;
  cfg.build = std::strtoll(kBuild, nullptr, 10);
  if (relay) cfg.relay = relay->bases();
  cfg.threads = 0;  // chosen by each stream's picture size
  cfg.os = platform::OsName();
  cfg.os_version = platform::OsVersion();
  const auto& actions = cfg.os == "windows" ? input::WindowsActions() : input::LinuxActions();
  for (const auto& [byte, chord] : actions) cfg.actions[byte] = chord;
  cfg.own_dir = std::filesystem::path(f.dir).lexically_normal() != std::filesystem::path(store::UserDir()).lexically_normal();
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
  // Relayed links may move onto a direct path, except on a relay-only host.
  if (!f.relay_only) cfg.direct = OpenDirect();

  auto screen = platform::StartScreen(prepared.size.first, prepared.size.second, static_cast<int>(f.hz));
  if (!screen) base::Fatal(screen.error().message());
  platform::KeepConsoleRunning();
  auto host = host::Host::NewOn(store, *screen, cfg);
  // The computer's apps and windows, where the desktop's shell serves them;
  // pasting into a terminal in front takes the terminal's keys.
  std::function<bool()> front_is_terminal;
  const std::shared_ptr<apps::Shell> shell = platform::AppShell();
  if (shell) {
    auto app_service = std::make_shared<apps::Service>(shell);
    host->AddFeature(std::make_shared<host::AppsFeature>(app_service));
    front_is_terminal = [app_service] { return app_service->FrontIsTerminal(); };
  }
  // The desktop features join before any link is served.
  auto desktop_actions = host->StartParts(platform::DesktopParts(), front_is_terminal);
  // Files both ways, part files under the data folder.
  files::Config files_cfg;
  files_cfg.incoming = std::filesystem::path(f.dir) / "Incoming";
  files_cfg.downloads = files::DownloadsDir();
  files_cfg.home = agents::HomeFolder();
  auto files_feature = std::make_shared<host::FilesFeature>(std::move(files_cfg), desktop_actions);
  host->AddFeature(files_feature);
  // `quillmere-host send` hands files to the centre through the data folder's socket.
  auto send_socket = files::ServeLocal(files_feature->center(), std::filesystem::path(f.dir) / files::kSendSocket);
  if (!send_socket) base::Logf("host: `quillmere-host send` won't reach this host: %v", send_socket.error());
  midi::Service::Options midi_port;
  midi_port.open = midi::OpenPort;
  midi_port.usable = midi::PortUsable;
  host->AddFeature(
      std::make_shared<midi::Feature>(std::make_shared<midi::Service>(std::move(midi_port), base::Loop::Shared())));
  // The guard's desk answers the agents' hooks; without it they fall back.
  auto desk = std::make_shared<guard::Desk>();
  desk->dir = f.dir;
  auto guard_feature = host::GuardFeature::Attach(*host, desk);
  // The computer's sound for the phone watching the picture, where it can be recorded.
  std::shared_ptr<host::SoundFeature> sound;
  if (sound::Recorder recorder = platform::SoundRecorder()) sound = host::SoundFeature::Attach(*host, recorder);
  // The agent in front, for phones that ask for agents; the process table is
  // one cache for every service that reads it.
  auto tables = std::make_shared<agents::TableCache>();
  // The agent sessions; the guard's questions show inside their entries.
  const std::string hooks = (std::filesystem::path(f.dir) / "agent-hooks").string();
  auto engine = std::make_unique<agents::sessions::Engine>(std::string(agents::kSystemRoot), agents::HomeFolder(), hooks);
  engine->turns_file = (std::filesystem::path(f.dir) / "agent-turns.json").string();
  // An agent outside tmux gets its keys on the computer's keyboard, with its window in front.
  auto actor = agents::sessions::TmuxActor();
  auto keyboard = std::make_shared<host::HostKeyboard>();
  actor->keys = keyboard;
  const std::shared_ptr<agents::FocusSource> focus = platform::AgentFocus();
  actor->desktop = host::SessionsFeature::DesktopOf(shell, focus);
  auto sessions = std::make_shared<agents::sessions::Service>(shell ? host::SessionsFeature::WindowsOf(shell) : nullptr,
                                                              tables, std::move(engine), actor);
  sessions->UseGuard(host::SessionsFeature::GuardOf(desk));
  guard_feature->lists = false;
  desk->changed = [sessions] { sessions->CheckAgain(); };
  host->AddFeature(std::make_shared<host::SessionsFeature>(sessions, keyboard));
  if (base::Status s = desk->Listen(); !s) base::Logf("guard: the desk isn't listening: %v", s.error());
  host->AddFeature(std::make_shared<host::AgentContextFeature>(std::make_shared<agents::ContextService>(
      focus, std::make_unique<agents::Detection>(agents::HomeFolder(), tables))));
  // The kind of work in front, for phones that ask; a window's program is found
  // by its process on Linux.
  host->AddFeature(std::make_shared<workkind::Feature>(std::make_shared<workkind::Service>(
      platform::WorkFront(),
      workkind::Service::Config{.system = cfg.Os(), .proc_root = cfg.Os() == "linux" ? "/proc" : "", .every = {},
                                .gap = {}, .settle = {}})));
  // The agents' usage limits; a phone without a watching link finds its alerts in its mailbox.
  mailbox::Sender mail;
  mail.relay = [&]() -> std::optional<mailbox::Relay> {
    if (!relay) return std::nullopt;
    return mailbox::Relay{relay, store.Room(), store.RelaySecret(), nullptr};
  };
  mail.device_key = [&](const std::string& id) -> std::optional<base::Bytes> {
    for (const auto& d : store.Devices()) {
      if (d.id != id) continue;
      if (auto key = base::HexDecode(d.key)) return *key;
    }
    return std::nullopt;
  };
  auto limits = limits::StartFeature(f.dir, f.name, kVersion, store, &mail);
  host->AddFeature(limits);
  // The phones' Control Decks and the edits queued for them, kept in the decks folder.
  host::DeckFeature::Attach(*host, f.dir);

  base::Context stop = base::Context::Background().Child();
  CountStart(counts.get(), cfg.OsVersion(), store, args.pairing_mtime, f.from, stop);
  const std::string address = base::Sprintf(f.relay_only ? "127.0.0.1:%d" : ":%d", f.port);
  if (base::Status s = host->Listen(address); !s) {
    if (sound) sound->Close();
    host->Close();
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
    relay_client->serve = [h = host.get()](std::unique_ptr<relay::Socket> socket, const std::string& name) {
      h->Serve(std::move(socket), name, true);
    };
    relay_task = std::thread([&] { relay_client->Run(stop); });
  }
  setup->Start(relay_client ? std::function<bool()>([c = relay_client.get()] { return c->Up(); }) : nullptr);
  base::Logf("quillmere-host %s (build %s): %q, %d device(s) paired. Pair another: quillmere-host pair", kVersion,
             kBuild, f.name, store.Devices().size());
  if (store.Devices().empty() && platform::HasConsole() && f.setup.empty()) {
    Invocation pair{inv.flags, {}, inv.in, inv.out, inv.err};
    (void)Pair(pair, store);
  }

  platform::WaitForStop();
  if (send_socket) send_socket->reset();
  desk->Close();
  if (sound) sound->Close();
  setup->Quit();
  stop.Cancel();
  host->Close();
  if (announced) announced->Close();
  if (relay_task.joinable()) relay_task.join();
  limits->service().Stop();
  host.reset();
  setup.reset();
  if (counts) counts->Close();
  return kExitOk;
}

}  // namespace quillmere::cmd
