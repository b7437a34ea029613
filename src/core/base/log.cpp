/*
 * Builds stamped log lines and hands them to one replaceable output shared by the process. Log
 * finishes the line first, then copies the output pointer under the mutex and writes after
 * releasing it. Several threads can therefore be inside WriteLog at once, and an output has to do
 * its own locking. Fatal logs through the same path before it ends the process.
 */
#include "core/base/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/base/clock.h"

namespace quillmere::base {

namespace {

class StderrOutput : public LogOutput {
 public:
  void WriteLog(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

struct LogState {
  std::mutex mu;
  std::shared_ptr<LogOutput> output = std::make_shared<StderrOutput>();
};

LogState& State() {
  static LogState* state = new LogState;  // never destroyed: logging works during exit
  return *state;
}

}  // namespace

std::shared_ptr<LogOutput> SetLogOutput(std::shared_ptr<LogOutput> output) {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  auto previous = std::move(s.output);
  // The move above left s.output null, and Log calls through it unchecked, so it is refilled
  // before the lock goes.
  s.output = output ? std::move(output) : std::make_shared<StderrOutput>();
  return previous;
}

std::string LogStamp(Time now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  // The offset is added to the time itself, so the UTC calendar arithmetic below yields local
  // fields: 23:30:00 with an offset of 3600 becomes 00:30:00 on the next day.
  const auto local = secs + std::chrono::seconds(UtcOffsetSeconds(secs.time_since_epoch().count()));
  const auto days = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(local - days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02u/%02u %02d:%02d:%02d ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()));
  return buf;
}

void Log(std::string_view message) {
  std::string line = LogStamp(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
  line.append(message);
  // The stamp keeps line from being empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  LogState& s = State();
  std::shared_ptr<LogOutput> output;
  {
    std::lock_guard lock(s.mu);
    // The copy keeps the output alive through the write, even if SetLogOutput replaces it
    // meanwhile.
    output = s.output;
  }
  output->WriteLog(line);
}

void Fatal(std::string_view message) {
  Log(message);
  // Whoever started the program is told why it ends, also when its log goes elsewhere.
  bool to_stderr = false;
  {
    LogState& s = State();
    std::lock_guard lock(s.mu);
    to_stderr = dynamic_cast<StderrOutput*>(s.output.get()) != nullptr;
  }
  if (!to_stderr) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    if (message.empty() || message.back() != '\n') std::fputc('\n', stderr);
  }
  // Like a failed command anywhere: end now, without running destructors
  // under the feet of tasks that may still be running.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace quillmere::base
