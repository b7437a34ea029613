#include "workkind/feature.h"

#include "base/json.h"
#include "base/json_members.h"
#include "protocol/kinds.h"

namespace quillmere::workkind {

namespace {

struct Sender final : Client, host::WeakPeer {
  using WeakPeer::WeakPeer;
  base::Status SendWorkKind(std::span<const uint8_t> payload) override { return Send(protocol::kWorkKind, payload); }
};

class AgentsFront : public FocusSource {
 public:
  explicit AgentsFront(std::shared_ptr<agents::FocusSource> focus) : focus_(std::move(focus)) {}
  base::Result<apps::Focus> Front() override {
    const auto r = focus_->Focus();
    if (!r.status) return base::Fail(r.status.error());
    apps::Focus f;
    f.dialog = r.focus.dialog;
    f.overview = r.focus.overview;
    f.screen = {r.focus.screen.x, r.focus.screen.y, r.focus.screen.w, r.focus.screen.h, r.focus.screen.primary};
    if (const auto& w = r.focus.window) {
      apps::Window a;
      a.id = w->id;
      a.pid = w->pid;
      a.app = w->app;
      a.app_name = w->app_name;
      a.title = w->title;
      a.x = w->x;
      a.y = w->y;
      a.w = w->w;
      a.h = w->h;
      a.focused = true;
      f.window = std::move(a);
    }
    return f;
  }
  base::Queue<char>& FrontChanges() override { return focus_->FocusChanges(); }

 private:
  const std::shared_ptr<agents::FocusSource> focus_;
};

}  // namespace

std::shared_ptr<FocusSource> FrontOf(std::shared_ptr<agents::FocusSource> focus) {
  return std::make_shared<AgentsFront>(std::move(focus));
}

std::shared_ptr<Client> Feature::ClientOf(const std::shared_ptr<host::Peer>& peer) {
  return clients_.Of<Sender>(peer);
}

bool Feature::Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (!service_) return false;
  if (kind == protocol::kStopPicture) {
    service_->Want(ClientOf(peer), 0);
  } else if (kind == protocol::kClientInfo) {
    int level = 0;  // a missing or unreadable "work" asks for nothing
    if (const auto j = base::ParseJson(base::AsText(payload)); j && j->is_object()) {
      // Only an integer asks; one beyond the 64-bit range asks for the most.
      if (const auto v = base::FindInt(*j, "work", {.decimals = false})) level = *v < 0 ? 0 : *v > 2 ? 2 : int(*v);
    }
    service_->Want(ClientOf(peer), level);
  }
  return false;  // the link's own handling sees both
}

void Feature::Unlinked(const std::shared_ptr<host::Peer>& peer) {
  const auto client = clients_.Take(peer.get());
  if (client && service_) service_->Want(client, 0);
}

}  // namespace quillmere::workkind
