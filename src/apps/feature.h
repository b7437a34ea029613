#pragma once
// The host's wiring of the app and window service: APPS_IN records reach the
// service, acting only for a link that controls the computer, and a link's
// end lets go of its subscriptions.

#include <memory>

#include "apps/service.h"
#include "host/feature.h"
#include "host/link_clients.h"

namespace quillmere::host {

class AppsFeature : public Feature {
 public:
  explicit AppsFeature(std::shared_ptr<apps::Service> service) : service_(std::move(service)) {}

  Stage stage() const override { return Stage::kApps; }
  void Joined(FeatureHost& host) override { host_ = &host; }
  // "windows" while the desktop's shell serves.
  std::vector<std::string> Caps() const override;
  bool Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) override;
  void Unlinked(const std::shared_ptr<Link>& link) override;

 private:
  std::shared_ptr<apps::Client> ClientOf(const std::shared_ptr<Link>& link);

  const std::shared_ptr<apps::Service> service_;
  FeatureHost* host_ = nullptr;
  LinkClients<apps::Client> clients_;
};

}  // namespace quillmere::host
