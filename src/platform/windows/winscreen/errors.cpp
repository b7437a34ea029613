#include "platform/windows/winscreen/errors.h"

#include "core/base/format.h"
#include "host/screen/screen.h"

namespace quillmere::winscreen {

const base::Error& ErrNoVideo() { return host::screen::ErrNoVideo(); }

const base::Error& ErrLost() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("the display's picture was lost"));
  return e;
}

const base::Error& ErrGone() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel(
      "the graphics card's device went away (its driver restarted, or it recovered from a hang)"));
  return e;
}

base::Error HResultError(HResult hr) {
  return base::Error(base::Sprintf("0x%08X", static_cast<uint32_t>(hr)))
      .WithDetail(std::make_shared<HResultDetail>(hr));
}

base::Error StepError(std::string_view step, HResult hr) { return base::Error::Wrap(step, HResultError(hr)); }

std::optional<HResult> HResultOf(const base::Error& e) {
  if (const auto* d = e.As<HResultDetail>()) return d->hr;
  return std::nullopt;
}

}  // namespace quillmere::winscreen
