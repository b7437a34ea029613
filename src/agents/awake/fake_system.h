#pragma once
// A scripted power system for tests: its readings are set by the test, its
// requests are counted, and a failure to take the request can be scripted.

#include <mutex>
#include <string>
#include <vector>

#include "agents/awake/system.h"

namespace quillmere::agents::awake {

class FakeSystem : public System {
 public:
  void Before(std::function<void(const std::string&)> fn) override {
    std::lock_guard lock(mu);
    before = std::move(fn);
  }
  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
    held = false;
  }
  base::Status Hold(bool on) override {
    std::lock_guard lock(mu);
    calls.push_back(on);
    if (on && !refuse.empty()) return base::Fail(refuse);
    held = on;
    return base::Ok();
  }
  Power PowerNow() override {
    std::lock_guard lock(mu);
    return power;
  }
  // The system says it goes away.
  void Say(const std::string& why) {
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lock(mu);
      fn = before;
    }
    if (fn) fn(why);
  }

  std::mutex mu;
  Power power;
  std::string refuse;  // the error of taking the request; empty: it is taken
  bool held = false, closed = false;
  std::vector<bool> calls;
  std::function<void(const std::string&)> before;
};

}  // namespace quillmere::agents::awake
