/*
 * Adapts the concrete link, discovery and pairing code to the interfaces and functions a Backend
 * holds. A session link is built at each make_link call, while discovery and the relay list are
 * set up once, as the Backend is made. Discovery also serves endpoint lookups through
 * SetNearbyEndpoints for as long as the nearby object lives.
 */
#include <mutex>

#include "viewer/app/ports.h"
#include "viewer/app/presence.h"

namespace quillmere::viewer::app {
namespace {

class RealLink : public SessionLink {
 public:
  explicit RealLink(std::unique_ptr<Link> link) : link_(std::move(link)) {}
  void Start() override { link_->Start(); }
  void Stop(bool polite) override { link_->Stop(polite); }
  base::Status Send(uint8_t kind, std::string_view payload) override { return link_->Send(kind, payload); }
  Link::Counts Readout() override { return link_->Readout(); }

 private:
  std::unique_ptr<Link> link_;
};

// The discovery cache, whose change callback the App sets once it exists.
class RealNearby : public NearbyHosts {
 public:
  RealNearby()
      : discovery_([this] {
          std::function<void()> fn;
          {
            // The callback is copied under the lock and called outside it, so it may call OnChange
            // itself without deadlock; one just replaced can still run once more.
            std::lock_guard lock(mu_);
            fn = change_;
          }
          if (fn) fn();
        }) {
    SetNearbyEndpoints([this](const std::string& id) { return discovery_.Endpoints(id); });
  }
  // The hook captures this, so it is cleared before discovery_ is destroyed.
  ~RealNearby() override { SetNearbyEndpoints(nullptr); }
  void Refresh() override { discovery_.Refresh(); }
  std::vector<Nearby> List() override { return discovery_.List(); }
  void OnChange(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    change_ = std::move(fn);
  }

 private:
  std::mutex mu_;
  std::function<void()> change_;
  // Declared last, so it is built after the mutex and callback that its own callback uses, and
  // destroyed before them.
  Discovery discovery_;
};

}  // namespace

std::unique_ptr<SessionLink> NewSessionLink(const std::string& host_id, Store& store, LinkHandler& handler,
                                            LinkOptions options) {
  return std::make_unique<RealLink>(Link::New(host_id, store, handler, std::move(options)));
}

Backend RealBackend() {
  Backend b;
  b.make_link = [](const std::string& host_id, Store& store, LinkHandler& handler) {
    return NewSessionLink(host_id, store, handler);
  };
  b.nearby = std::make_shared<RealNearby>();
  b.parse_pair_input = [](std::string_view input) { return ParsePairInput(input); };
  b.pair = [](const base::Context& ctx, Store& store, std::string_view code, const Identity& identity,
              const PairTarget& target) { return Pair(ctx, store, code, identity, target); };
  b.presence = [relays = relayaddr::Builtin()](const base::Context& ctx, const std::string& url) {
    return Presence(ctx, url, relays);
  };
  return b;
}

}  // namespace quillmere::viewer::app
