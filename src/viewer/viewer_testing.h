#pragma once
// What the viewer's tests share: a real host on a fake screen listening on
// loopback, a viewer store beside it, and an owner that keeps what its link
// tells it.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/temp_dir_testing.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/screen/fake_screen.h"
#include "viewer/link.h"
#include "viewer/store.h"

namespace quillmere::viewer::testing {

using namespace std::chrono_literals;

class Owner : public LinkHandler {
 public:
  void LinkMoved(const std::string& path) override { Add([&] { moved.push_back(path); }); }
  void LinkOffline() override { Add([&] { ++offline; }); }
  void LinkOnline(const std::string& path) override { Add([&] { online.push_back(path); }); }
  void LinkRecord(uint8_t kind, std::span<const uint8_t> payload) override {
    Add([&] { records.emplace_back(kind, base::Bytes(payload.begin(), payload.end())); });
  }
  void LinkState(const viewer::LinkState& s) override { Add([&] { states.push_back(s); }); }

  // Waits until pred holds under the lock.
  bool Wait(const std::function<bool()>& pred, base::Duration within = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, pred);
  }
  bool WaitPhase(std::string_view phase, base::Duration within = 10s) {
    return Wait([&] { return !states.empty() && states.back().phase == phase; }, within);
  }
  bool HasRecord(uint8_t kind) {
    for (const auto& r : records) {
      if (r.first == kind) return true;
    }
    return false;
  }
  std::vector<viewer::LinkState> States() {
    std::lock_guard lock(mu);
    return states;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<viewer::LinkState> states;
  std::vector<std::pair<uint8_t, base::Bytes>> records;
  std::vector<std::string> online, moved;
  int offline = 0;

 private:
  void Add(const std::function<void()>& f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
};

// Short waits for the tests: relinks at once, pings often.
inline LinkOptions FastOptions() {
  LinkOptions o;
  o.path = PathSetting::kBoth;
  o.timings.ping = 50ms;
  o.timings.backoff_unit = 1ms;
  o.timings.backoff_most = 5ms;
  o.timings.relay_delay = 300ms;
  o.open_direct = OpenDirect();
  return o;
}

class HostAndViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data_.OpenData("qm-viewer-host"));
    auto s = OpenStore(viewer_dir_ / "viewer");
    ASSERT_TRUE(s) << s.error().message();
    viewer_ = std::move(*s);
  }
  void TearDown() override {
    if (host_) host_->Close();
    host_.reset();
  }
  void StartHost(host::Config cfg = {}) {
    if (cfg.name.empty()) cfg.name = "Studio PC";
    host_ = host::Host::NewOn(data_.store(), std::make_shared<host::screen::FakeScreen>(), std::move(cfg));
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
  }
  int Port() const { return host_->ListeningPort(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  // An entry for the host as pairing would have saved it; the host knows the viewer when known.
  Host Paired(bool known = true) {
    Host h;
    h.id = data_.store().HostIDHex();
    h.name = "Studio PC";
    h.port = Port();
    h.addresses = {"127.0.0.1"};
    h.key = std::string(64, '7');
    if (known) {
      auto d = data_.store().AddDevice(viewer_->DeviceID(), "viewer");
      EXPECT_TRUE(d);
      if (d) h.key = d->key;
    }
    EXPECT_TRUE(viewer_->Save(h));
    return h;
  }

  host::DataFolder data_;
  base::TempDir viewer_dir_{"qm-viewer"};
  std::unique_ptr<Store> viewer_;
  std::unique_ptr<host::Host> host_;
};

}  // namespace quillmere::viewer::testing
