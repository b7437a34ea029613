#pragma once
// `update` and `autoupdate`: a new build placed now, and the per-user switch
// of automatic updates; with the key that signs the builds and the client of
// the update server both share with the automatic task.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/quillmere-host/entry.h"
#include "net/update/client.h"

namespace quillmere::cmd {

// The public half of the key the update server's manifests are signed with.
const update::Key& UpdateKey();
// The update server's client for base, with this version's User-Agent.
update::Client UpdateClient(const std::string& base);

// Checks base for a newer build than `build` and places it beside running; `picked_up` says whether a running
// Quillmere will start again on it.
int UpdateNow(const std::string& base, const update::Key& key, int64_t build, const std::filesystem::path& running,
              bool picked_up, std::ostream& out, std::ostream& err);
int UpdateCommand(const Invocation& inv);
int AutoupdateCommand(const Invocation& inv);

}  // namespace quillmere::cmd
