/*
 * Adapts the running keep-awake keeper and continue service to the interfaces the face calls. Each
 * adapter shares ownership of its service and caches nothing, so every call goes to the live
 * object.
 */
#include "cmd/quillmere-host/face_follow_ups.h"

namespace quillmere::cmd {
namespace {

class KeeperView : public winface::AwakeKeeper {
 public:
  explicit KeeperView(std::shared_ptr<agents::awake::Keeper> keeper) : keeper_(std::move(keeper)) {}
  bool OnBattery() override { return keeper_->OnBattery(); }
  // Only the status half of the keeper's result goes back to the face; the first half is dropped.
  base::Status SetOnBattery(bool on) override { return keeper_->SetOnBatteryAt(on, 0).second; }
  bool Held() override { return keeper_->Held(); }

 private:
  const std::shared_ptr<agents::awake::Keeper> keeper_;
};

class ContinuesView : public winface::Continues {
 public:
  explicit ContinuesView(std::shared_ptr<agents::resume::Service> service) : service_(std::move(service)) {}
  std::vector<winface::ContinueEntry> Entries() override {
    std::vector<winface::ContinueEntry> out;
    for (const agents::resume::Entry& e : service_->Scheduled()) {
      // With an empty tool_name the entry shows tool, so it still has a label.
      out.push_back({.id = e.id, .tool = e.tool_name.empty() ? e.tool : e.tool_name, .folder = e.dir, .text = e.text,
                     .due_unix_ms = e.due});
    }
    return out;
  }
  base::Status Cancel(const std::string& id) override {
    // The service's plain false becomes an error that names the id.
    if (!service_->Cancel(id)) return base::Failf("no continue %q is scheduled", id);
    return base::Ok();
  }

 private:
  const std::shared_ptr<agents::resume::Service> service_;
};

}  // namespace

void FaceFollowUps(winface::Host& face, const Services& services) {
  // Awake can be present without a keeper, so both are checked; otherwise face.keeper stays as it
  // was.
  if (services.awake && services.awake->keeper()) face.keeper = std::make_shared<KeeperView>(services.awake->keeper());
  if (services.resume) face.continues = std::make_shared<ContinuesView>(services.resume);
}

}  // namespace quillmere::cmd
