#include "agents/disk/feature.h"

#include "agents/sessions/engine.h"
#include "agents/sessions/wire.h"
#include "core/base/home.h"
#include "core/base/path_text.h"
#include "core/protocol/kinds.h"
#include "host/host.h"

namespace quillmere::agents::disk {

namespace {

struct Sender final : Client, host::WeakPeer {
  using WeakPeer::WeakPeer;
  base::Status SendAgentDisk(std::string_view payload) override { return Send(protocol::kAgentDisk, payload); }
};

}  // namespace

std::vector<std::string> Feature::Caps() const {
  if (!service_) return {};
  return {"agentDisk"};
}

bool Feature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind != protocol::kAgentWatch || !service_) return false;
  const auto msg = agents::sessions::WatchMsg::Decode(payload);
  const bool want = msg.disk && msg.on;
  if (!want && !clients_.Find(peer.get())) return true;
  service_->Ask(clients_.Of<Sender>(peer), want);
  return true;
}

void Feature::Unlinked(const std::shared_ptr<host::Peer>& peer) {
  if (auto c = clients_.Take(peer.get())) service_->Gone(c);
}

std::vector<Session> SessionsWatcher::Of(const std::vector<agents::sessions::Session>& list) {
  std::vector<Session> out;
  for (const auto& s : list) {
    if (!s.found.distro.empty() || s.found.dir.empty()) continue;
    out.push_back({s.found.ID(), s.found.dir});
  }
  return out;
}

void SessionsWatcher::Checked(const std::vector<agents::sessions::Session>& list, base::Time) {
  service_->Sessions(Of(list));
}

void SessionsWatcher::Stopped() { service_->Sessions({}); }

std::shared_ptr<Service> StartFeature(host::Host& host, agents::sessions::Service& sessions,
                                      const std::filesystem::path& dir) {
  const std::filesystem::path home = base::HomeFolder();
  Config cfg;
  cfg.home = base::PathText(home);
  cfg.claude_dir = base::PathText(agents::sessions::ClaudeDir(home));
  cfg.codex_dir = base::PathText(agents::sessions::CodexDir(home));
  cfg.data_dir = dir;
  auto service = std::make_shared<Service>(std::move(cfg));
  host.AddFeature(std::make_shared<Feature>(service));
  sessions.CheckAlsoFor(std::make_shared<SessionsWatcher>(service));
  return service;
}

}  // namespace quillmere::agents::disk
