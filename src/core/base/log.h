#pragma once
// The process-wide log: lines "YYYY/MM/DD HH:MM:SS component: message" in local time.

#include <memory>
#include <string_view>

#include "core/base/format.h"

namespace quillmere::base {

// Where log lines go; standard error until something else is set.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void WriteLog(std::string_view line) = 0;
};

// Sends the log to output (nullptr: back to standard error); returns the previous output.
std::shared_ptr<LogOutput> SetLogOutput(std::shared_ptr<LogOutput> output);

// "2026/12/18 20:07:01 " for the given time, in local time.
std::string LogStamp(Time now);

// Writes one line; a line feed is added unless the message ends with one.
void Log(std::string_view message);

template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  Log(Sprintf(format, args...));
}

// Logs the message and ends the process with status 1. Only entry points call it.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace quillmere::base
