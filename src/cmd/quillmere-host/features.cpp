#include "cmd/quillmere-host/features.h"

#include <filesystem>

#include "agents/away/feature.h"
#include "agents/context_feature.h"
#include "agents/disk/feature.h"
#include "agents/guard/env_platform.h"
#include "agents/guard/feature.h"
#include "agents/guard/settings.h"
#include "agents/home.h"
#include "agents/resume/feature.h"
#include "agents/sessions/actor.h"
#include "agents/sessions/feature.h"
#include "apps/feature.h"
#include "apps/focus.h"
#include "apps/shell.h"
#include "base/bytes.h"
#include "base/log.h"
#include "clipboard/feature.h"
#include "cmd/quillmere-host/away.h"
#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/data_names.h"
#include "cmd/quillmere-host/follow_ups.h"
#include "cmd/quillmere-host/global_flags.h"
#include "cmd/quillmere-host/version.h"
#include "midi/feature.h"
#include "notices/notices.h"
#include "workkind/feature.h"

namespace quillmere::cmd {

std::unique_ptr<Services> Services::Start(std::unique_ptr<host::Host> host_ptr, const GlobalFlags& f,
                                          store::Store& store, std::shared_ptr<relayaddr::List> relay,
                                          const std::string& os) {
  auto s = std::make_unique<Services>();
  s->host = std::move(host_ptr);
  host::Host& host = *s->host;
  const std::filesystem::path dir = f.dir;
  // The computer's apps and windows, where the desktop's shell serves them;
  // pasting into a terminal in front takes the terminal's keys.
  std::function<bool()> front_is_terminal;
  const std::shared_ptr<apps::Shell> shell = platform::AppShell();
  if (shell) {
    s->apps = std::make_shared<apps::Service>(shell);
    host.AddFeature(std::make_shared<apps::Feature>(s->apps));
    front_is_terminal = [app_service = s->apps] { return app_service->FrontIsTerminal(); };
  }
  // The desktop features join before any link is served.
  s->desktop = clipboard::Start(host, platform::DesktopParts(), front_is_terminal);
  // Files both ways, part files under the data folder.
  files::Config files_cfg;
  files_cfg.incoming = dir / data_names::kIncoming;
  files_cfg.downloads = files::DownloadsDir();
  files_cfg.home = agents::HomeFolder();
  s->files = std::make_shared<files::Feature>(std::move(files_cfg), s->desktop);
  host.AddFeature(s->files);
  // `quillmere-host send` hands files to the centre through the data folder's socket.
  if (auto served = files::ServeLocal(s->files->center(), dir / data_names::kSendSocket)) {
    s->send_socket = std::move(*served);
  } else {
    base::Logf("host: `quillmere-host send` won't reach this host: %v", served.error());
  }
  midi::Service::Options midi_port;
  midi_port.open = midi::OpenPort;
  midi_port.usable = midi::PortUsable;
  s->midi = std::make_shared<midi::Service>(std::move(midi_port), base::Loop::Shared());
  host.AddFeature(std::make_shared<midi::Feature>(s->midi));
  // The guard's desk answers the agents' hooks; without it they fall back.
  // The sessions service shows its questions inside its own list, so the
  // guard sends no list of its own.
  s->desk = std::make_shared<agents::guard::Desk>();
  s->desk->dir = f.dir;
  const std::shared_ptr<agents::guard::Feature> guard_feature = agents::guard::Feature::Attach(host, s->desk, false);
  // The computer's sound for the phone watching the picture, where it can be recorded.
  if (sound::Recorder recorder = platform::SoundRecorder()) s->sound = sound::Feature::Attach(host, recorder);
  // The agent in front, for phones that ask for agents; the process table is
  // one cache for every service that reads it.
  s->tables = std::make_shared<agents::TableCache>();
  // The agent sessions; the guard's questions show inside their entries.
  auto engine = std::make_unique<agents::sessions::Engine>(std::string(agents::kSystemRoot), agents::HomeFolder(),
                                                           (dir / data_names::kAgentHooks).string());
  engine->turns_file = (dir / data_names::kAgentTurns).string();
  // An agent outside tmux gets its keys on the computer's keyboard, with its window in front.
  auto actor = agents::sessions::TmuxActor();
  auto keyboard = std::make_shared<agents::sessions::HostKeyboard>();
  actor->keys = keyboard;
  const std::shared_ptr<apps::FocusSource> focus = apps::FocusOf(shell);
  actor->desktop = agents::sessions::Feature::DesktopOf(shell, focus);
  s->sessions = std::make_shared<agents::sessions::Service>(
      shell ? agents::sessions::Feature::WindowsOf(shell) : nullptr, s->tables, std::move(engine), actor);
  // The away alerts follow the sessions for phones away and hear the guard's questions.
  s->away = StartAway(*s, f, store, relay);
  // A phone changes the guard's settings through the guard; the sessions list shows its state.
  const bool own = OwnDir(f);
  guard_feature->Configure({.dir = f.dir,
                            .places = agents::guard::PlacesFor(agents::HomeFolder(), f.dir, own),
                            .program = agents::guard::platform::ProgramFile(),
                            .looks_only = [sv = s.get()](const host::Peer& p) {
                              return sv->awake && sv->awake->LooksOnly(p);
                            },
                            .changed = [weak = std::weak_ptr(s->sessions)] {
                              if (auto sessions = weak.lock()) sessions->CheckAgain();
                            },
                            .now_ms = nullptr});
  guard_feature->Repair();
  // A question is heard by a phone that follows the sessions list or by a
  // phone's away alerts; with neither, a risky step falls back at once.
  guard_feature->AddListener([weak = std::weak_ptr(s->sessions)] {
    const auto sessions = weak.lock();
    return sessions && sessions->Asked();
  });
  if (s->away) guard_feature->AddListener(Listens(s->away));
  agents::sessions::Guard guard_view = agents::sessions::Feature::GuardOf(s->desk);
  guard_view.state = [guard_feature]() -> std::optional<base::Json> { return guard_feature->State(); };
  guard_view.extras = [dir = f.dir, sessions = std::weak_ptr(s->sessions), away = std::weak_ptr(s->away)] {
    const agents::guard::Settings set = agents::guard::Settings::Load(dir);
    const auto service = sessions.lock();
    const auto alerts = away.lock();
    // Recaps of finished work, for a phone that follows the sessions or wants to hear of it away.
    const bool recaps = (service && service->Asked()) ||
                        (alerts && alerts->RecapsWanted(std::chrono::time_point_cast<base::Duration>(
                                       std::chrono::system_clock::now())));
    return std::tuple<bool, bool, bool>{set.loop_alerts, set.long_alerts, recaps};
  };
  s->sessions->UseGuard(std::move(guard_view));
  // Weak: the sessions' guard holds the desk.
  s->desk->changed = [weak = std::weak_ptr(s->sessions)] {
    if (auto sessions = weak.lock()) sessions->CheckAgain();
  };
  host.AddFeature(std::make_shared<agents::sessions::Feature>(s->sessions, keyboard));
  if (base::Status st = s->desk->Listen(); !st) base::Logf("guard: the hooks won't reach this host: %v", st.error());
  s->context = std::make_shared<agents::ContextService>(
      focus, std::make_unique<agents::Detection>(agents::HomeFolder(), s->tables));
  host.AddFeature(std::make_shared<agents::ContextFeature>(s->context));
  // The kind of work in front, for phones that ask; a window's program is found
  // by its process on Linux.
  s->work = std::make_shared<workkind::Service>(
      apps::FrontOf(shell), workkind::Service::Config{.system = os, .proc_root = os == "linux" ? "/proc" : "",
                                                       .every = {}, .gap = {}, .settle = {}});
  host.AddFeature(std::make_shared<workkind::Feature>(s->work));
  // The agents' usage limits; a phone without a watching link finds its alerts in its mailbox.
  UseMailbox(s->mail, host, relay, store);
  s->limits = agents::limits::StartFeature(f.dir, f.name, kVersion, store, &s->mail);
  host.AddFeature(s->limits);
  StartFollowUps(*s, f);
  // The phones' Control Decks and the edits and notices queued for them.
  std::shared_ptr<notices::Queue> queue = notices::Queue::Open(dir);
  s->deck = std::make_shared<deck::Feature>(deck::Store::Open(dir / data_names::kDecks), queue);
  AwayNotices(*s->deck, queue, s->away);
  host.AddFeature(s->deck);
  // The agents' disk use, last: it follows the sessions the sessions service finds.
  if (s->sessions) s->disk = agents::disk::StartFeature(host, *s->sessions, f.dir);
  return s;
}

std::vector<host::Declared> FeatureDeclarations() {
  return {apps::Feature::Declaration(),
          clipboard::Feature::Declaration(),
          files::Feature::Declaration(),
          midi::Feature::Declaration(),
          agents::guard::Feature::Declaration(),
          sound::Feature::Declaration(),
          agents::sessions::Feature::Declaration(),
          agents::ContextFeature::Declaration(),
          workkind::Feature::Declaration(),
          agents::limits::Feature::Declaration(),
          agents::resume::Feature::Declaration(),
          awake::Feature::Declaration(),
          agents::away::Feature::Declaration(),
          deck::Feature::Declaration(),
          agents::disk::Feature::Declaration()};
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
