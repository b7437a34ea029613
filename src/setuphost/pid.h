#pragma once
// This process's id, for the people who read setup-ready.

namespace quillmere::setuphost {

long ProcessId();

}  // namespace quillmere::setuphost
