#pragma once
// The agent follow-up services of a running host: the continue service,
// which types into sessions a usage limit stopped once it lets go, and the
// keep-awake keeper. Both join after the usage limits, which they build on.

namespace quillmere::cmd {

struct GlobalFlags;
struct Services;

// Each makes, wires and starts its service and joins its feature, keeping
// them in `s`; each is left out where what it needs (the limits, the
// sessions) is missing.
void StartResume(Services& s, const GlobalFlags& f);
// After the continue service, whose due continues the keeper counts.
void StartAwake(Services& s, const GlobalFlags& f);

}  // namespace quillmere::cmd
