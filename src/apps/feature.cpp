#include "host/apps_feature.h"

#include "host/kinds.h"
#include "host/link.h"

namespace quillmere::host {

namespace {

class LinkClient : public apps::Client {
 public:
  explicit LinkClient(std::weak_ptr<Link> link) : link_(std::move(link)) {}
  base::Status SendApps(uint8_t kind, std::span<const uint8_t> payload) override {
    const auto link = link_.lock();
    if (!link) return base::Fail("the link has ended");
    return link->Send(kind, payload);
  }

 private:
  std::weak_ptr<Link> link_;
};

}  // namespace

std::vector<std::string> AppsFeature::Caps() const {
  if (service_ && service_->Ready()) return {"windows"};
  return {};
}

std::shared_ptr<apps::Client> AppsFeature::ClientOf(const std::shared_ptr<Link>& link) {
  return clients_.Of<LinkClient>(link);
}

bool AppsFeature::Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind < kAppsFirst || kind > kAppsLast || !service_) return false;
  const bool acts = (kind >= apps::kActivateApp && kind <= apps::kRaiseApp) || kind == apps::kGoToWindow ||
                    kind == apps::kCloseWindow;
  service_->Received(ClientOf(link), kind, payload, !acts || (host_ && host_->Controls(*link)));
  return true;
}

void AppsFeature::Unlinked(const std::shared_ptr<Link>& link) {
  const auto client = clients_.Take(link.get());
  if (client && service_) service_->Gone(client.get());
}

}  // namespace quillmere::host
