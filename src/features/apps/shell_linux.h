#pragma once
// The Linux desktop's shell: the client of the program's GNOME Shell
// extension on the session bus. Each method of the extension answers one
// JSON text; its signals become change notifications.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/queue.h"
#include "features/apps/icons.h"
#include "features/apps/service.h"
#include "platform/linux/desktop/extension.h"

namespace sdbus {
class IConnection;
class MethodCall;
}  // namespace sdbus

namespace quillmere::apps {

using desktop::kExtensionInterface;
using desktop::kExtensionName;
using desktop::kExtensionPath;

class ExtensionShell : public Shell, public FocusShell {
 public:
  // Opens a new connection to the session bus.
  using Connector = std::function<base::Result<std::unique_ptr<sdbus::IConnection>>()>;

  struct Options {
    base::Duration deadline = std::chrono::seconds(3);  // for each call's answer
    std::vector<std::string> env;                       // the session's apps' environment, for the icons
  };

  ExtensionShell(Connector connect, Options options);
  ~ExtensionShell() override;
  ExtensionShell(const ExtensionShell&) = delete;
  ExtensionShell& operator=(const ExtensionShell&) = delete;

  // Whether the extension's name has an owner on the bus now.
  bool Available() override;
  base::Queue<char>& Changes() override { return changed_; }
  base::Queue<char>& FocusChanges() override { return focused_; }
  base::Queue<char>& FrontChanges() override { return front_; }

  base::Result<std::vector<InstalledApp>> Installed() override;
  base::Result<std::vector<RunningApp>> Running() override;
  base::Result<Windows> ListWindows() override;
  // The window with the focus and the one in front are the same to the extension.
  base::Result<apps::Focus> Focus() override;
  base::Result<apps::Focus> Front() override { return Focus(); }
  // Failures are results that are not ok.
  Result AppAction(const std::string& op, const std::string& id, int64_t n, const std::string& title) override;
  Result WindowAction(const std::string& op, uint64_t id) override;

  // The icons are drawn here from the apps' desktop entries, so the service
  // keeps and sends them as any shell's pictures.
  bool IconSource() const override { return true; }
  std::vector<base::Bytes> IconPNGs(const std::vector<std::string>& ids,
                                    const std::vector<std::string>& paths) override;

  struct Conn;

 private:
  base::Result<std::shared_ptr<Conn>> Bus();
  // The one text the extension's method answers.
  base::Result<std::string> Call(const std::string& method, std::function<void(sdbus::MethodCall&)> args);
  base::Result<std::string> Ask(const std::string& method, std::function<void(sdbus::MethodCall&)> args);
  // Asks in the background whether a quiet shell answers again.
  void Probe();
  Result Act(const std::string& method, std::function<void(sdbus::MethodCall&)> args);

  const Connector connect_;
  const Options options_;
  base::Queue<char> changed_{1}, focused_{1}, front_{1};
  std::mutex mu_;  // over conn_
  std::shared_ptr<Conn> conn_;
  std::mutex quiet_mu_;  // over the two below
  bool quiet_ = false;    // the shell let the last call pass unanswered
  bool probing_ = false;  // a call asks whether it answers again
  std::once_flag icons_once_;
  Icons icons_;
};

}  // namespace quillmere::apps
