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

// Who starts a build placed over this program: a running copy picks it up once idle.
enum class Taker { kNobody, kHost, kService };
// The service, when it runs this program; else the host that holds the data folder's running lock (as a second
// `run` finds it), unless the folder is the service's, whose host runs the service's program rather than this one.
Taker WhoTakesIt(bool service_runs_it, bool folder_held, bool folder_is_services);

// Checks base for a newer build than `build` and places it beside running; `taker` says who starts it.
int UpdateNow(const std::string& base, const update::Key& key, int64_t build, const std::filesystem::path& running,
              Taker taker, std::ostream& out, std::ostream& err);
int UpdateCommand(const Invocation& inv);
int AutoupdateCommand(const Invocation& inv);

}  // namespace quillmere::cmd
