#include "host/files_feature.h"

#include "host/kinds.h"
#include "host/link.h"

namespace quillmere::host {

class FilesFeature::FileLink : public files::Link {
 public:
  FileLink(std::shared_ptr<host::Link> link, FeatureHost** host) : link_(std::move(link)), host_(host) {}
  Peer FilePeer() const override {
    std::string name = link_->Name();
    if (name.empty()) name = link_->DeviceName();
    return {name, link_->DeviceId()};
  }
  std::pair<int64_t, bool> FilePressure() const override {
    return {0, *host_ != nullptr && (*host_)->Watcher() == link_};
  }
  base::Status SendFiles(uint8_t n, std::span<const uint8_t> body) override {
    return link_->Send(uint8_t(files::kFilesOut + n), body);
  }
  const host::Link& link() const { return *link_; }

 private:
  const std::shared_ptr<host::Link> link_;
  FeatureHost* const* host_;
};

namespace {

// The host's desktop actions as the centre asks for them.
class Actions : public files::Desktop {
 public:
  explicit Actions(std::shared_ptr<DesktopActions> actions) : actions_(std::move(actions)) {}
  void Notify(const std::string& title, const std::string& body, const std::vector<std::string>& paths) override {
    actions_->Notify(title, body, paths);
  }
  base::Status OpenURL(const std::string& url) override { return actions_->OpenURL(url); }
  uint8_t SetClipboard(const files::Link& from, const std::string& text, bool paste) override;

 private:
  const std::shared_ptr<DesktopActions> actions_;
};

}  // namespace

FilesFeature::FilesFeature(files::Config cfg, std::shared_ptr<DesktopActions> actions) {
  if (actions) cfg.desktop = std::make_shared<Actions>(std::move(actions));
  center_ = std::make_unique<files::Center>(std::move(cfg));
}

uint8_t Actions::SetClipboard(const files::Link& from, const std::string& text, bool paste) {
  return actions_->SetClipboard(static_cast<const FilesFeature::FileLink&>(from).link(), text, paste);
}

std::shared_ptr<files::Link> FilesFeature::Of(const std::shared_ptr<Link>& link) {
  return links_.Of<FileLink>(link, &host_);
}

bool FilesFeature::Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind < kFilesFirst || kind > kFilesLast) return false;
  if (link->Ended()) return true;  // its Unlinked may have come already
  center_->Received(Of(link), uint8_t(kind - kFilesFirst), payload);
  return true;
}

void FilesFeature::Linked(const std::shared_ptr<Link>& link) { center_->Linked(Of(link)); }

void FilesFeature::Unlinked(const std::shared_ptr<Link>& link) {
  if (auto l = links_.Take(link.get())) center_->Unlinked(l);
}

}  // namespace quillmere::host
