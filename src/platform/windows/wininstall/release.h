#pragma once
// The installer's look at the newest release before it installs: when the
// release is newer than the installer or the machine needs another
// processor's build, that build is downloaded beside the target and installed
// instead. Every file is the update client's: named in the signed manifest,
// kept only with the manifest's size and SHA-256, and started once before it
// is chosen. Nothing that goes wrong here stops the install; it becomes a note.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "net/update/client.h"
#include "net/update/manifest.h"
#include "net/web/web.h"

namespace quillmere::wininstall {

// The program at a path answers "version" naming that build (update::Starts but in tests).
using StartCheck = std::function<base::Status(const std::filesystem::path&, int64_t)>;

struct Source {
  update::Client client;
  update::Key key{};
  StartCheck starts;  // may be empty: no check
};

// A base that is no http or https address names a local release folder,
// read by the same relative paths as a server ("file://release/latest.json").
Source NewSource(std::string_view base, std::string user_agent, const update::Key& key, StartCheck starts,
                 web::Options options = {});

// What to install.
struct Programs {
  std::string app;   // the installer's own file, or a download beside the target
  bool own = true;
  std::string version;
  std::vector<std::string> missed;  // what could not be had, one note each

  // Removes a downloaded app (errors ignored).
  void Discard() const;
};

// What Get knows of the installer and the machine.
struct Installer {
  std::string path;
  std::string arch;  // the processor the installer was built for: "amd64"
  std::string version;
  int64_t build = 0;
};

Programs Get(const base::Context& ctx, const Source& source, std::string_view machine, const Installer& installer,
             std::string_view folder);
// The manifest's file under name downloaded, checked and started for target; its path.
base::Result<std::string> Fetch(const base::Context& ctx, const Source& source, const update::Manifest& manifest,
                                const std::string& name, std::string_view target);

// "<size>:<sha-256 hex>", empty when the file can't be read.
std::string Sum(std::string_view path);
bool SameProgram(std::string_view a, std::string_view b);

}  // namespace quillmere::wininstall
