// On Linux this computer's process list is the proc folder itself.

#include "agents/process.h"

namespace quillmere::agents::internal {

Table SystemTable() { return ProcFolderTable(std::string(kSystemRoot)); }

bool SystemProcess(int pid, Process& out) { return ProcFolderProcess(std::string(kSystemRoot), pid, out); }

Probe SystemProbe() { return ProcFolderProbe(std::string(kSystemRoot)); }

}  // namespace quillmere::agents::internal
