#pragma once
// This process's id, for the people who read setup-ready.

namespace quillmere::host::setuphost {

long ProcessId();

}  // namespace quillmere::host::setuphost
