#pragma once
// For tests: the shell extension's bus API served by the test, on a bus of
// the test's choosing. Linux only.

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "core/base/gate_testing.h"
#include "features/apps/shell_linux.h"
#include "platform/linux/desktop/bus_loop_linux.h"

namespace quillmere::apps {

// The extension: each method answers the text the test set for it.
class FakeExtension {
 public:
  // odd: "Running" answers two texts, "Apps" a number and "Windows" late.
  explicit FakeExtension(const std::string& address, bool odd = false) {
    conn_ = sdbus::createSessionBusConnectionWithAddress(address);
    conn_->requestName(kExtensionName);
    obj_ = sdbus::createObject(*conn_, kExtensionPath);
    if (odd) {
      obj_->registerMethod("Running").onInterface(kExtensionInterface).implementedAs([] {
        return std::tuple<std::string, std::string>{"[]", "[]"};
      });
      obj_->registerMethod("Apps").onInterface(kExtensionInterface).implementedAs([] { return int32_t{1}; });
      obj_->registerMethod("Windows").onInterface(kExtensionInterface).implementedAs([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return std::string("{}");
      });
    } else {
      for (const char* m : {"Running", "Apps", "Windows"}) {
        obj_->registerMethod(m).onInterface(kExtensionInterface).implementedAs([this, m] { return Answer(m); });
      }
    }
    obj_->registerMethod("Focus").onInterface(kExtensionInterface).implementedAs([this] { return Answer("Focus"); });
    obj_->registerMethod("AppAction")
        .onInterface(kExtensionInterface)
        .implementedAs([this](const std::string& op, const std::string& id, int32_t n, const std::string& title) {
          Note("AppAction " + op + " " + id + " " + std::to_string(n) + " " + title);
          return Answer("AppAction");
        });
    obj_->registerMethod("WindowAction")
        .onInterface(kExtensionInterface)
        .implementedAs([this](const std::string& op, uint64_t id) {
          Note("WindowAction " + op + " " + std::to_string(id));
          return Answer("WindowAction");
        });
    for (const char* s : {"FocusChanged", "FrontChanged", "Changed"}) {
      obj_->registerSignal(s).onInterface(kExtensionInterface);
    }
    obj_->finishRegistration();
    loop_ = std::make_unique<desktop::BusLoop>(*conn_, "test: extension");
  }
  ~FakeExtension() {
    Release();
    loop_.reset();
  }

  void Set(const std::string& method, const std::string& answer) {
    std::lock_guard lock(mu_);
    answers_[method] = answer;
  }
  void Emit(const std::string& signal) { obj_->emitSignal(signal).onInterface(kExtensionInterface); }
  // A shell that stops answering, as a hung or stopped one: from Hold until
  // Release its methods answer nothing (its loop waits in the first).
  void Hold() { held_.Close(); }
  void Release() { held_.Open(); }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string Answer(const std::string& m) {
    held_.Pass();
    std::lock_guard lock(mu_);
    return answers_[m];
  }
  void Note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> obj_;
  std::unique_ptr<desktop::BusLoop> loop_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> calls_;
  base::testing::Gate held_;
};

}  // namespace quillmere::apps
