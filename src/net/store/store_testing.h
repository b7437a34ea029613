/*
 * Gives each test its own folder, log capture and clock, and puts the previous log output back
 * afterwards. Stores opened through the fixture read now_ through a callback, so moving now_ moves
 * their time without sleeping. SetUp has to run before OpenStore, since it fills dir_.
 */
#pragma once
// What the store's tests share: a fresh data folder and a clock they move by hand.

#include <unistd.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "net/store/store.h"

namespace quillmere::store::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-12-18T20:00:00Z.
inline constexpr base::Time kStart{std::chrono::seconds(1797624000)};

class LogCapture : public base::LogOutput {
 public:
  void WriteLog(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (auto& l : lines) out += l;
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    ::_putenv_s("TZ", "UTC");
#else
    ::setenv("TZ", "UTC", 1);
#endif
    ::tzset();
    dir_ = temp_.path();
    log_ = std::make_shared<LogCapture>();
    previous_log_ = base::SetLogOutput(log_);
  }
  void TearDown() override {
    base::SetLogOutput(previous_log_);
  }

  // The callback holds a pointer to the fixture, so a store must not outlive its test. As now_ is
  // atomic, another thread may read it while the test advances it.
  Store::Clock Clock() {
    return [this] { return base::Time(base::Duration(now_.load())); };
  }
  void SetNow(base::Time t) { now_ = t.time_since_epoch().count(); }
  void Advance(base::Duration d) { now_ += d.count(); }
  base::Time Now() const { return base::Time(base::Duration(now_.load())); }

  // Null after a failed open, with the failure already recorded. A second call opens the same
  // folder again.
  std::unique_ptr<Store> OpenStore() {
    auto s = Store::Open(dir_, Clock());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  // An unreadable file comes back as its error in angle brackets, so a comparison with the
  // expected text fails and shows why.
  std::string Read(const std::string& name) {
    auto r = base::ReadFile(dir_ / base::PathFromText(name));
    return r ? *r : "<" + r.error().message() + ">";
  }

  base::TempDir temp_{"qm-store"};
  fs::path dir_;
  std::atomic<int64_t> now_{kStart.time_since_epoch().count()};
  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<base::LogOutput> previous_log_;
};

#ifndef _WIN32
// Writes of more than 8 bytes fail with EFBIG while this lives: even root cannot save then.
class NoRoomToWrite {
 public:
  // SIGXFSZ has to be ignored, as its default action ends the process. The limit holds for the
  // whole process, other threads included.
  NoRoomToWrite() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops: without privileges, a lowered hard limit could not be raised
    // again in the destructor.
    rlimit tiny = saved_;
    tiny.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~NoRoomToWrite() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  NoRoomToWrite(const NoRoomToWrite&) = delete;
  NoRoomToWrite& operator=(const NoRoomToWrite&) = delete;

 private:
  rlimit saved_{};
};
#endif

inline Running RunningOn(int port, bool relay) {
  Running r;
  r.port = port;
  r.relay = relay;
  return r;
}

inline std::array<uint8_t, 16> DeviceID(uint8_t n) {
  std::array<uint8_t, 16> id{};
  id.fill(0xd0);
  id[15] = n;
  return id;
}

}  // namespace quillmere::store::testing
