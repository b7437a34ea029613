#pragma once
// For tests: collects what the process-wide log writes while it lives.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/log.h"

namespace quillmere::base {

class LogCapture {
 public:
  LogCapture() : out_(std::make_shared<Out>()) { previous_ = SetLogOutput(out_); }
  ~LogCapture() { SetLogOutput(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far, without their time stamps and line ends.
  std::vector<std::string> lines() const {
    std::lock_guard lock(out_->mu);
    return out_->lines;
  }
  // Whether a line begins with prefix.
  bool Has(std::string_view prefix) const {
    for (const auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Waits up to 5 s for a line that begins with prefix.
  bool WaitFor(std::string_view prefix) const {
    for (int i = 0; i < 500; ++i) {
      if (Has(prefix)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  struct Out : LogOutput {
    std::mutex mu;
    std::vector<std::string> lines;
    void WriteLog(std::string_view line) override {
      // "YYYY/MM/DD HH:MM:SS " opens every line.
      std::string_view text = line.substr(std::min<size_t>(line.size(), 20));
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      std::lock_guard lock(mu);
      lines.emplace_back(text);
    }
  };
  std::shared_ptr<Out> out_;
  std::shared_ptr<LogOutput> previous_;
};

}  // namespace quillmere::base
