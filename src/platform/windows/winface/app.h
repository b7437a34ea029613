#pragma once
// The Windows app face of a running host: what a person on the PC sees of it
// (the tray icon and its window, fed with the host's state), what they change
// there, keeping the PC awake while a phone is linked, starting again on
// request, and the automatic updates. One copy runs per data folder. In the
// service's session host only the keep-awake and the updates run. Elsewhere
// there is no face: Prepare gives none and the rest does nothing.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "net/update/client.h"
#include "net/update/manifest.h"
#include "platform/windows/winface/face.h"

namespace quillmere::store {
class Store;
}
namespace quillmere::host {
class Host;
}
namespace quillmere::host::setuphost {
class SetupHost;
}

namespace quillmere::winface {

// What the face knows of the program that runs it.
struct Program {
  std::string name;  // the computer's name
  fs::path dir;      // the data folder
  std::string version, build;
  // The update server's client and the publisher's key its manifests are signed with.
  std::function<update::Client()> updates;
  update::Key key{};
  bool stderr_seen = false;          // a copy started again gets this one's standard streams
  std::function<void()> stop;        // ends the host: the tray's Quit, a restart
};

// The running host as the face reads and changes it.
struct Host {
  store::Store* store = nullptr;
  host::Host* host = nullptr;
  host::setuphost::SetupHost* setup = nullptr;     // may be null
  std::shared_ptr<AwakeKeeper> keeper;      // null where keep-awake doesn't run
  std::shared_ptr<Continues> continues;     // null where continues don't run
  // Set in the service's session host: there only the keep-awake and the
  // automatic updates run, and a new build in place calls this (the process
  // then ends for the service to start it again) instead of starting the
  // program again itself.
  std::function<void()> new_build;
};

class App {
 public:
  virtual ~App() = default;
  // Made before the host. one_copy: the plain process's rule of one running
  // copy per data folder; when another copy runs it is asked to show its
  // window, another_runs is set and there is no face.
  static std::shared_ptr<App> Prepare(const Program& program, bool& another_runs, bool one_copy);
  // Once the host listens: the tray (unless show_tray is false), the keep-awake and the updates.
  virtual void Start(const Host& host, bool show_tray) = 0;
  // Before the host closes: the power request released, the icon removed, the tasks ended.
  virtual void Stop() = 0;
};

// A balloon of the face made last, or a log line while there is none.
void Notify(const std::string& title, const std::string& body, const std::string& path);

// Waits up to 15 s for the copy that started this one again (QUILLMERE_AFTER)
// to end, before anything looks for a running copy on the data folder.
void WaitForRestarter();

}  // namespace quillmere::winface
