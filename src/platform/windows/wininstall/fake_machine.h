#pragma once
// A machine that keeps what the install did to it, for the tests.

#include <map>
#include <string>
#include <vector>

#include "platform/windows/wininstall/install.h"

namespace quillmere::wininstall::testing {

class FakeMachine : public Machine {
 public:
  int running = 0;  // copies running from the program folder
  std::vector<std::string> stopped_in;
  std::map<std::string, bool> signs_in;
  std::vector<ShortcutLink> shortcuts;
  std::optional<PathValue> path;
  int path_writes = 0;
  std::vector<std::string> changed;
  std::optional<std::vector<Value>> entry;
  std::vector<std::string> removals;
  std::map<std::string, base::Error> fail;  // by call name: "Shortcut", "DeleteUninstallEntry", ...

  int StopRunning(const std::string& folder) override {
    stopped_in.push_back(folder);
    return std::exchange(running, 0);
  }
  base::Status SetStartAtSignIn(const std::string& app, bool on) override {
    if (auto f = Failing("SetStartAtSignIn")) return *f;
    signs_in[app] = on;
    return {};
  }
  base::Status Shortcut(const ShortcutLink& link) override {
    if (auto f = Failing("Shortcut")) return *f;
    shortcuts.push_back(link);
    return {};
  }
  base::Result<std::optional<PathValue>> ReadUserPath() override {
    if (auto f = Failing("ReadUserPath")) return *f;
    return path;
  }
  base::Status WriteUserPath(const PathValue& value) override {
    if (auto f = Failing("WriteUserPath")) return *f;
    path = value;
    ++path_writes;
    return {};
  }
  void SettingChanged(const std::string& area) override { changed.push_back(area); }
  base::Status WriteUninstallEntry(const std::vector<Value>& values) override {
    if (auto f = Failing("WriteUninstallEntry")) return *f;
    entry = values;
    return {};
  }
  base::Status DeleteUninstallEntry() override {
    if (auto f = Failing("DeleteUninstallEntry")) return *f;
    entry.reset();
    return {};
  }
  base::Status RemoveAfterExit(const std::string& folder) override {
    removals.push_back(folder);
    return {};
  }
  std::string_view Icon() override { return "icon bytes"; }

 private:
  std::optional<tl::unexpected<base::Error>> Failing(const std::string& call) {
    auto it = fail.find(call);
    if (it == fail.end()) return std::nullopt;
    return tl::unexpected<base::Error>(it->second);
  }
};

}  // namespace quillmere::wininstall::testing
