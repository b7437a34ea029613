#pragma once
// File transfer on the links: every FILES_IN record goes to the file centre,
// which answers through FILES_OUT records of the same link.

#include <memory>

#include "files/center.h"
#include "files/names.h"
#include "host/clip.h"
#include "host/feature.h"
#include "host/link_clients.h"

namespace quillmere::host {

class FilesFeature : public Feature {
 public:
  // The centre gets the host's desktop actions (absent: no links opened, no
  // clipboard set, no notification).
  FilesFeature(files::Config cfg, std::shared_ptr<DesktopActions> actions);

  Stage stage() const override { return Stage::kFiles; }
  void Joined(FeatureHost& host) override { host_ = &host; }
  bool Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) override;
  void Linked(const std::shared_ptr<Link>& link) override;
  void Unlinked(const std::shared_ptr<Link>& link) override;

  files::Center& center() { return *center_; }

  class FileLink;

 private:
  std::shared_ptr<files::Link> Of(const std::shared_ptr<Link>& link);

  FeatureHost* host_ = nullptr;
  LinkClients<files::Link> links_;
  std::unique_ptr<files::Center> center_;
};

}  // namespace quillmere::host
