#pragma once
// The failures of the Windows screen that callers tell apart by identity,
// and Windows result codes (HRESULTs) as failures that keep their code.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/error.h"

namespace quillmere::winscreen {

// A Windows result code; negative (as signed 32 bits) means failure.
using HResult = int32_t;
constexpr HResult Code(uint32_t hr) { return static_cast<HResult>(hr); }
constexpr bool Failed(HResult hr) { return hr < 0; }

// "no video features on this system": the phone hears "no_video".
const base::Error& ErrNoVideo();
// "the display's picture was lost": not to be had now; try again.
const base::Error& ErrLost();
// The graphics card's device went away: the pipeline must be built again.
const base::Error& ErrGone();

// The result code a failure carries.
struct HResultDetail : base::ErrorDetail {
  explicit HResultDetail(HResult hr) : hr(hr) {}
  HResult hr;
};

// hr as a failure whose text is "0x%08X".
base::Error HResultError(HResult hr);
// "<step>: 0x%08X", the code reachable.
base::Error StepError(std::string_view step, HResult hr);
// The result code along the failure's chain.
std::optional<HResult> HResultOf(const base::Error& e);

}  // namespace quillmere::winscreen
