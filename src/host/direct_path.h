#pragma once
// What the direct-path upgrade needs of a direct path: gathering this side's
// description, connecting to the other side's, and then a framer. The host
// does not build paths itself; the program gives it an opener (the direct
// component's Path, through DirectPathOf).

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "net/wire/framer.h"

namespace quillmere::host {

class DirectPath : public wire::Framer {
 public:
  virtual base::Result<std::string> Gather(const base::Context& wait) = 0;
  virtual base::Status Connect(const base::Context& wait, std::span<const uint8_t> description) = 0;
};

// Opens paths for the upgrade; absent where the host offers no direct path
// (relay-only, the user's worker).
struct DirectOpener {
  // A new path of the host's role; its lines go to the log function.
  std::function<base::Result<std::shared_ptr<DirectPath>>(std::function<void(std::string_view)> logf)> open;
  // Reads the other side's description (its failure is the reason given back).
  std::function<base::Status(std::span<const uint8_t>)> read;
  explicit operator bool() const { return bool(open) && bool(read); }
};

// Any path with the operations above (direct::Path), as a DirectPath.
template <class P>
class DirectPathOf final : public DirectPath, public wire::ClosesWithCode, public wire::CountsReceived {
 public:
  explicit DirectPathOf(std::unique_ptr<P> p) : p_(std::move(p)) {}
  base::Result<std::string> Gather(const base::Context& wait) override { return p_->Gather(wait); }
  base::Status Connect(const base::Context& wait, std::span<const uint8_t> d) override { return p_->Connect(wait, d); }
  base::Status Close() override { return p_->Close(); }
  base::Status CloseWith(uint64_t code) override { return p_->CloseWith(code); }
  uint64_t Received() override { return p_->Received(); }
  base::Result<base::Bytes> ReadFrame() override { return p_->ReadFrame(); }
  void SetMaxFrame(int64_t n) override { p_->SetMaxFrame(n); }
  base::Status SetReadDeadline(base::Clock::time_point t) override { return p_->SetReadDeadline(t); }
  base::Status WriteFrame(std::span<const uint8_t> body) override { return p_->WriteFrame(body); }
  wire::ClosesWithCode* AsClosesWithCode() override { return this; }
  wire::CountsReceived* AsCountsReceived() override { return this; }
  wire::Async* AsAsync() override { return p_->AsAsync(); }
  P& path() { return *p_; }

 private:
  std::unique_ptr<P> p_;
};

}  // namespace quillmere::host
