/*
 * Adapts the direct component's path to the DirectPath interface that links use. OpenDirectWith
 * wraps an options maker in an opener; calling the opener builds the options, opens a path and
 * hands back a RealDirect that owns it. After that each call is forwarded to the path, and only
 * the statistics are copied into another type.
 */
#include "viewer/direct_open.h"

#include "core/base/log.h"

namespace quillmere::viewer {
namespace {

// A direct path of the direct component as the upgrade sees it.
class RealDirect final : public DirectPath, public wire::ClosesWithCode, public wire::CountsReceived {
 public:
  explicit RealDirect(std::unique_ptr<direct::Path> p) : p_(std::move(p)) {}
  base::Status Close() override { return p_->Close(); }
  base::Status CloseWith(uint64_t code) override { return p_->CloseWith(code); }
  base::Result<base::Bytes> ReadFrame() override { return p_->ReadFrame(); }
  void SetMaxFrame(int64_t n) override { p_->SetMaxFrame(n); }
  base::Status SetReadDeadline(base::Clock::time_point t) override { return p_->SetReadDeadline(t); }
  base::Status WriteFrame(std::span<const uint8_t> body) override { return p_->WriteFrame(body); }
  uint64_t Received() override { return p_->Received(); }
  // The wrapper itself implements closing with a code and counting received bytes, while AsAsync
  // hands out whatever the inner path offers.
  wire::ClosesWithCode* AsClosesWithCode() override { return this; }
  wire::CountsReceived* AsCountsReceived() override { return this; }
  wire::Async* AsAsync() override { return p_->AsAsync(); }

  base::Result<std::string> Gather(const base::Context& ctx) override { return p_->Gather(ctx); }
  base::Status Connect(const base::Context& ctx, std::span<const uint8_t> description) override {
    return p_->Connect(ctx, description);
  }
  PathStats Stats() override {
    const direct::Stats s = p_->GetStats();
    // Filled by position, so the order must match the fields of PathStats.
    return PathStats{s.rtt, s.sent, s.recv, s.packets, s.lost, s.v6, s.local, s.remote};
  }

 private:
  std::unique_ptr<direct::Path> p_;
};

}  // namespace

OpenDirect OpenDirectWith(std::function<direct::Options()> make) {
  return [make = std::move(make)]() -> base::Result<std::unique_ptr<DirectPath>> {
    // Runs on each open, so no two paths share one options object.
    direct::Options o = make();
    // Set after make has run, so it replaces any log function that make chose.
    o.logf = [](std::string_view line) { base::Log("viewer: " + std::string(line)); };
    auto p = direct::Path::Open(std::move(o));
    if (!p) return base::Fail(p.error());
    return std::unique_ptr<DirectPath>(std::make_unique<RealDirect>(std::move(*p)));
  };
}

OpenDirect RealOpenDirect() {
  return OpenDirectWith([] {
    direct::Options o;
    o.role = direct::kClient;
    return o;
  });
}

}  // namespace quillmere::viewer
