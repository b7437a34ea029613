#include "cmd/quillmere-host/features.h"

#include <filesystem>

#include "agents/guard/desk.h"
#include "agents/limits/feature.h"
#include "agents/sessions/actor.h"
#include "apps/shell.h"
#include "base/bytes.h"
#include "base/log.h"
#include "cmd/quillmere-host/commands.h"
#include "cmd/quillmere-host/global_flags.h"
#include "cmd/quillmere-host/version.h"
#include "files/local.h"
#include "host/agent_context.h"
#include "host/apps_feature.h"
#include "host/deck_feature.h"
#include "host/files_feature.h"
#include "host/guard_feature.h"
#include "host/sessions_feature.h"
#include "host/sound_feature.h"
#include "mailbox/sender.h"
#include "midi/feature.h"
#include "workkind/feature.h"

namespace quillmere::cmd {

// What lives beyond the start: stopped by Close and Stop, or serving the features.
struct Features::Parts {
  base::Result<std::unique_ptr<files::LocalServer>> send_socket = base::Fail("not served");
  std::shared_ptr<guard::Desk> desk;
  std::shared_ptr<host::SoundFeature> sound;
  mailbox::Sender mail;
  std::shared_ptr<limits::Feature> limits;
};

Features::Features(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Features::~Features() = default;

std::unique_ptr<Features> Features::Start(host::Host& host, const GlobalFlags& f, store::Store& store,
                                          std::shared_ptr<relayaddr::List> relay, const std::string& os) {
  auto p = std::make_unique<Parts>();
  // The computer's apps and windows, where the desktop's shell serves them;
  // pasting into a terminal in front takes the terminal's keys.
  std::function<bool()> front_is_terminal;
  const std::shared_ptr<apps::Shell> shell = platform::AppShell();
  if (shell) {
    auto app_service = std::make_shared<apps::Service>(shell);
    host.AddFeature(std::make_shared<host::AppsFeature>(app_service));
    front_is_terminal = [app_service] { return app_service->FrontIsTerminal(); };
  }
  // The desktop features join before any link is served.
  auto desktop_actions = host.StartParts(platform::DesktopParts(), front_is_terminal);
  // Files both ways, part files under the data folder.
  files::Config files_cfg;
  files_cfg.incoming = std::filesystem::path(f.dir) / "Incoming";
  files_cfg.downloads = files::DownloadsDir();
  files_cfg.home = agents::HomeFolder();
  auto files_feature = std::make_shared<host::FilesFeature>(std::move(files_cfg), desktop_actions);
  host.AddFeature(files_feature);
  // `quillmere-host send` hands files to the centre through the data folder's socket.
  p->send_socket = files::ServeLocal(files_feature->center(), std::filesystem::path(f.dir) / files::kSendSocket);
  if (!p->send_socket) base::Logf("host: `quillmere-host send` won't reach this host: %v", p->send_socket.error());
  midi::Service::Options midi_port;
  midi_port.open = midi::OpenPort;
  midi_port.usable = midi::PortUsable;
  host.AddFeature(
      std::make_shared<midi::Feature>(std::make_shared<midi::Service>(std::move(midi_port), base::Loop::Shared())));
  // The guard's desk answers the agents' hooks; without it they fall back.
  p->desk = std::make_shared<guard::Desk>();
  const std::shared_ptr<guard::Desk>& desk = p->desk;
  desk->dir = f.dir;
  auto guard_feature = host::GuardFeature::Attach(host, desk);
  // The computer's sound for the phone watching the picture, where it can be recorded.
  if (sound::Recorder recorder = platform::SoundRecorder()) p->sound = host::SoundFeature::Attach(host, recorder);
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
  // Weak: the sessions' guard holds the desk.
  desk->changed = [weak = std::weak_ptr(sessions)] {
    if (auto s = weak.lock()) s->CheckAgain();
  };
  host.AddFeature(std::make_shared<host::SessionsFeature>(sessions, keyboard));
  if (base::Status s = desk->Listen(); !s) base::Logf("guard: the desk isn't listening: %v", s.error());
  host.AddFeature(std::make_shared<host::AgentContextFeature>(std::make_shared<agents::ContextService>(
      focus, std::make_unique<agents::Detection>(agents::HomeFolder(), tables))));
  // The kind of work in front, for phones that ask; a window's program is found
  // by its process on Linux.
  host.AddFeature(std::make_shared<workkind::Feature>(std::make_shared<workkind::Service>(
      platform::WorkFront(),
      workkind::Service::Config{.system = os, .proc_root = os == "linux" ? "/proc" : "", .every = {},
                                .gap = {}, .settle = {}})));
  // The agents' usage limits; a phone without a watching link finds its alerts in its mailbox.
  mailbox::Sender& mail = p->mail;
  mail.relay = [relay, &store]() -> std::optional<mailbox::Relay> {
    if (!relay) return std::nullopt;
    return mailbox::Relay{relay, store.Room(), store.RelaySecret(), nullptr};
  };
  mail.device_key = [&store](const std::string& id) -> std::optional<base::Bytes> {
    for (const auto& d : store.Devices()) {
      if (d.id != id) continue;
      if (auto key = base::HexDecode(d.key)) return *key;
    }
    return std::nullopt;
  };
  p->limits = limits::StartFeature(f.dir, f.name, kVersion, store, &mail);
  host.AddFeature(p->limits);
  // The phones' Control Decks and the edits queued for them, kept in the decks folder.
  host::DeckFeature::Attach(host, f.dir);

  return std::unique_ptr<Features>(new Features(std::move(p)));
}

void Features::Close() {
  if (parts_->send_socket) parts_->send_socket->reset();
  parts_->desk->Close();
  if (parts_->sound) parts_->sound->Close();
}

void Features::Stop() { parts_->limits->service().Stop(); }

}  // namespace quillmere::cmd
