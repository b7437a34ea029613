#include "cmd/quillmere-host/features.h"

#include <filesystem>

#include "agents/away/feature.h"
#include "agents/context_feature.h"
#include "agents/disk/feature.h"
#include "agents/guard/env_platform.h"
#include "agents/guard/feature.h"
#include "agents/guard/settings.h"
#include "agents/resume/feature.h"
#include "agents/sessions/actor.h"
#include "agents/sessions/feature.h"
#include "cmd/quillmere-host/away.h"
#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/data_names.h"
#include "cmd/quillmere-host/follow_ups.h"
#include "cmd/quillmere-host/global_flags.h"
#include "cmd/quillmere-host/version.h"
#include "core/base/bytes.h"
#include "core/base/home.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "features/apps/feature.h"
#include "features/apps/focus.h"
#include "features/apps/shell.h"
#include "features/clipboard/feature.h"
#include "features/midi/feature.h"
#include "features/notices/notices.h"
#include "features/workkind/feature.h"

namespace quillmere::cmd {

// What the features' starts share: the program's flags and stores, the
// desktop's parts that several read, and what an earlier start left for a
// later one.
struct Starting {
  const GlobalFlags& f;
  store::Store& store;
  std::shared_ptr<relayaddr::List> relay;
  std::string os;
  std::shared_ptr<apps::Shell> shell;  // null without the desktop's shell
  std::shared_ptr<apps::FocusSource> focus;
  std::shared_ptr<agents::sessions::HostKeyboard> keyboard;
  std::function<bool()> front_is_terminal;        // from the apps, where they run
  std::shared_ptr<agents::guard::Feature> guard;  // from the guard
};

namespace {

// The computer's apps and windows, where the desktop's shell serves them;
// pasting into a terminal in front takes the terminal's keys.
void StartApps(Services& s, Starting& with) {
  if (!with.shell) return;
  s.apps = std::make_shared<apps::Service>(with.shell);
  s.host->AddFeature(std::make_shared<apps::Feature>(s.apps));
  with.front_is_terminal = [app_service = s.apps] { return app_service->FrontIsTerminal(); };
}

void StartClipboard(Services& s, Starting& with) {
  s.desktop = clipboard::Start(*s.host, platform::DesktopParts(), with.front_is_terminal);
}

// Files both ways, part files under the data folder.
void StartFiles(Services& s, Starting& with) {
  const std::filesystem::path dir = with.f.dir;
  files::Config files_cfg;
  files_cfg.incoming = dir / data_names::kIncoming;
  files_cfg.downloads = files::DownloadsDir();
  files_cfg.home = base::HomeFolder();
  s.files = std::make_shared<files::Feature>(std::move(files_cfg), s.desktop);
  s.host->AddFeature(s.files);
  // `quillmere-host send` hands files to the centre through the data folder's socket.
  if (auto served = files::ServeLocal(s.files->center(), dir / data_names::kSendSocket)) {
    s.send_socket = std::move(*served);
  } else {
    base::Logf("host: `quillmere-host send` won't reach this host: %v", served.error());
  }
}

void StartMidi(Services& s, Starting&) {
  midi::Service::Options midi_port;
  midi_port.open = midi::OpenPort;
  midi_port.usable = midi::PortUsable;
  s.midi = std::make_shared<midi::Service>(std::move(midi_port), base::Loop::Shared());
  s.host->AddFeature(std::make_shared<midi::Feature>(s.midi));
}

// The guard's desk answers the agents' hooks; without it they fall back.
// The sessions service shows its questions inside its own list, so the
// guard sends no list of its own; a phone changes the guard's settings
// through the guard, and the sessions list shows its state.
void StartGuard(Services& s, Starting& with) {
  const GlobalFlags& f = with.f;
  with.guard = agents::guard::Feature::Attach(*s.host, s.desk, false);
  with.guard->Configure({.dir = f.dir,
                         .places = agents::guard::PlacesFor(base::HomeFolder(), f.dir, OwnDir(f)),
                         .program = agents::guard::platform::ProgramFile(),
                         .looks_only = [sv = &s](const host::Peer& p) { return sv->awake && sv->awake->LooksOnly(p); },
                         .changed =
                             [weak = std::weak_ptr(s.sessions)] {
                               if (auto sessions = weak.lock()) sessions->CheckAgain();
                             },
                         .now_ms = nullptr});
  with.guard->Repair();
  // A question is heard by a phone that follows the sessions list or by a
  // phone's away alerts; with neither, a risky step falls back at once.
  with.guard->AddListener([weak = std::weak_ptr(s.sessions)] {
    const auto sessions = weak.lock();
    return sessions && sessions->Asked();
  });
}

// The computer's sound for the phone watching the picture, where it can be recorded.
void StartSound(Services& s, Starting&) {
  if (sound::Recorder recorder = platform::SoundRecorder()) s.sound = sound::Feature::Attach(*s.host, recorder);
}

// The away alerts follow the sessions for phones away and hear the guard's questions.
void StartAwayAlerts(Services& s, Starting& with) {
  s.away = StartAway(s, with.f, with.store, with.relay);
  if (s.away) with.guard->AddListener(Listens(s.away));
}

// The agent sessions; the guard's questions show inside their entries.
void StartSessions(Services& s, Starting& with) {
  const std::shared_ptr<agents::guard::Feature> guard_feature = with.guard;
  agents::sessions::Guard guard_view = agents::sessions::Feature::GuardOf(s.desk);
  guard_view.state = [guard_feature]() -> std::optional<base::Json> { return guard_feature->State(); };
  guard_view.extras = [dir = with.f.dir, sessions = std::weak_ptr(s.sessions),
                       away = std::weak_ptr(s.away)] {
    const agents::guard::Settings set = agents::guard::Settings::Load(dir);
    const auto service = sessions.lock();
    const auto alerts = away.lock();
    // Recaps of finished work, for a phone that follows the sessions or wants to hear of it away.
    const bool recaps = (service && service->Asked()) ||
                        (alerts && alerts->RecapsWanted(std::chrono::time_point_cast<base::Duration>(
                                       std::chrono::system_clock::now())));
    return std::tuple<bool, bool, bool>{set.loop_alerts, set.long_alerts, recaps};
  };
  s.sessions->UseGuard(std::move(guard_view));
  // Weak: the sessions' guard holds the desk.
  s.desk->changed = [weak = std::weak_ptr(s.sessions)] {
    if (auto sessions = weak.lock()) sessions->CheckAgain();
  };
  s.host->AddFeature(std::make_shared<agents::sessions::Feature>(s.sessions, with.keyboard));
  if (base::Status st = s.desk->Listen(); !st) base::Logf("guard: the hooks won't reach this host: %v", st.error());
}

// The agent in front, for phones that ask for agents.
void StartContext(Services& s, Starting& with) {
  s.context = std::make_shared<agents::ContextService>(
      with.focus, std::make_unique<agents::Detection>(base::HomeFolder(), s.tables));
  s.host->AddFeature(std::make_shared<agents::ContextFeature>(s.context));
}

// The kind of work in front, for phones that ask; a window's program is found
// by its process on Linux.
void StartWork(Services& s, Starting& with) {
  s.work = std::make_shared<workkind::Service>(
      apps::FrontOf(with.shell),
      workkind::Service::Config{
          .system = with.os, .proc_root = with.os == "linux" ? "/proc" : "", .every = {}, .gap = {}, .settle = {}});
  s.host->AddFeature(std::make_shared<workkind::Feature>(s.work));
}

// The agents' usage limits; a phone without a watching link finds its alerts in its mailbox.
void StartLimits(Services& s, Starting& with) {
  UseMailbox(s.mail, *s.host, with.relay, with.store);
  s.limits = agents::limits::StartFeature(with.f.dir, with.f.name, kVersion, with.store, &s.mail);
  s.host->AddFeature(s.limits);
}

void StartContinues(Services& s, Starting& with) { StartResume(s, with.f); }

void StartKeepAwake(Services& s, Starting& with) { StartAwake(s, with.f); }

// The phones' Control Decks and the edits and notices queued for them.
void StartDeck(Services& s, Starting& with) {
  const std::filesystem::path dir = with.f.dir;
  std::shared_ptr<notices::Queue> queue = notices::Queue::Open(dir);
  s.deck = std::make_shared<deck::Feature>(deck::Store::Open(dir / data_names::kDecks), queue);
  AwayNotices(*s.deck, queue, s.away);
  s.host->AddFeature(s.deck);
}

// The agents' disk use, last: it follows the sessions the sessions service finds.
void StartDisk(Services& s, Starting& with) {
  if (s.sessions) s.disk = agents::disk::StartFeature(*s.host, *s.sessions, with.f.dir);
}

// In the order each start needs what an earlier one left: the clipboard asks
// the apps whether a terminal is in front, the files paste through the
// clipboard's desktop, the away alerts and the sessions hear the guard, the
// sessions' guard and the deck's unseen notices reach the away alerts, whose
// background watcher comes before the keeper's and the disk report's, and
// the continues follow the limits and come before the keeper that counts them.
constexpr FeatureRow kFeatures[] = {
    {"apps", &apps::Feature::Declaration, StartApps},
    {"clipboard", &clipboard::Feature::Declaration, StartClipboard},
    {"files", &files::Feature::Declaration, StartFiles},
    {"midi", &midi::Feature::Declaration, StartMidi},
    {"guard", &agents::guard::Feature::Declaration, StartGuard},
    {"sound", &sound::Feature::Declaration, StartSound},
    {"away", &agents::away::Feature::Declaration, StartAwayAlerts},
    {"sessions", &agents::sessions::Feature::Declaration, StartSessions},
    {"context", &agents::ContextFeature::Declaration, StartContext},
    {"work", &workkind::Feature::Declaration, StartWork},
    {"limits", &agents::limits::Feature::Declaration, StartLimits},
    {"continue", &agents::resume::Feature::Declaration, StartContinues},
    {"awake", &agents::awake::Feature::Declaration, StartKeepAwake},
    {"deck", &deck::Feature::Declaration, StartDeck},
    {"disk", &agents::disk::Feature::Declaration, StartDisk},
};

}  // namespace

std::span<const FeatureRow> FeatureTable() { return kFeatures; }

std::vector<host::Declared> FeatureDeclarations() {
  std::vector<host::Declared> out;
  for (const FeatureRow& row : FeatureTable()) out.push_back(row.declaration());
  return out;
}

std::unique_ptr<Services> Services::Start(std::unique_ptr<host::Host> host, const GlobalFlags& f, store::Store& store,
                                          std::shared_ptr<relayaddr::List> relay, const std::string& os) {
  auto s = std::make_unique<Services>();
  s->host = std::move(host);
  const std::shared_ptr<apps::Shell> shell = platform::AppShell();
  Starting with{.f = f,
                .store = store,
                .relay = std::move(relay),
                .os = os,
                .shell = shell,
                .focus = apps::FocusOf(shell),
                .keyboard = std::make_shared<agents::sessions::HostKeyboard>(),
                .front_is_terminal = nullptr,
                .guard = nullptr};
  // The services several features share, made before any feature joins: the
  // guard's desk, the process table (one cache for every service that reads
  // it) and the agent sessions, which the guard, the away alerts, the
  // follow-ups and the disk report watch.
  s->desk = std::make_shared<agents::guard::Desk>();
  s->desk->dir = f.dir;
  s->tables = std::make_shared<agents::TableCache>();
  const std::filesystem::path dir = f.dir;
  auto engine = std::make_unique<agents::sessions::Engine>(std::string(agents::kSystemRoot), base::HomeFolder(),
                                                           dir / data_names::kAgentHooks);
  engine->turns_file = dir / data_names::kAgentTurns;
  // An agent outside tmux gets its keys on the computer's keyboard, with its window in front.
  auto actor = agents::sessions::TmuxActor();
  actor->keys = with.keyboard;
  actor->desktop = agents::sessions::Feature::DesktopOf(with.shell, with.focus);
  s->sessions = std::make_shared<agents::sessions::Service>(
      with.shell ? agents::sessions::Feature::WindowsOf(with.shell) : nullptr, s->tables, std::move(engine), actor);
  for (const FeatureRow& row : FeatureTable()) row.start(*s, with);
  return s;
}

std::unique_ptr<Services> Services::Bare(std::unique_ptr<host::Host> host) {
  auto s = std::make_unique<Services>();
  s->host = std::move(host);
  s->host->LendKinds(FeatureDeclarations());
  return s;
}

void Services::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (sound) sound->Close();
  if (desk) desk->Close();
  if (awake) awake->Quitting();
  send_socket.reset();
  if (host) host->Close();
  if (end_desktop) end_desktop();
  // No layout comes any more: the decks it has not written yet go to disk.
  if (deck) deck->Stop();
  // The sessions' checks call the services below: they end first.
  if (sessions) sessions->Stop();
  if (resume) resume->Stop();
  if (limits) limits->service().Stop();
  if (disk) disk->Stop();
}

Services::~Services() {
  Stop();
  // The host, with the features it holds, goes before the services they use.
  host.reset();
}

}  // namespace quillmere::cmd
