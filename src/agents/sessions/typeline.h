#pragma once
// Whether an agent is at the front of its terminal, with nobody reading or
// editing there: the check behind typing a line with nobody at the computer.

#include "agents/process.h"
#include "agents/sessions/engine.h"

namespace quillmere::agents::sessions {

// The process (whose start must agree in whole seconds) leads its
// terminal's foreground group and runs no editor or pager on it below it.
bool InFront(const Table& table, const UsageReader& usage, int pid, double start);

}  // namespace quillmere::agents::sessions
