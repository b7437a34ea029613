#pragma once
// Tests' phones: a paired device linked to a host over an in-memory carrier,
// served by Host::Serve on a thread of its own, and a capture of the log.

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"
#include "net/wire/client.h"
#include "net/wire/fake_framer.h"
#include "net/wire/handshake.h"

namespace quillmere::host {

// A paired phone over an in-memory carrier, served by Host::Serve on a
// task of its own; the records are those of Phone.
class FakePhone : public Phone {
 public:
  // Pairs a device with the store and links it; nullptr (with a test
  // failure) when the handshake fails.
  static std::unique_ptr<FakePhone> Link(Host& host, store::Store& store, uint8_t seed) {
    wire::DeviceId id{};
    id.fill(seed);
    auto device = store.AddDevice(id, "");
    EXPECT_TRUE(device);
    if (!device) return nullptr;
    auto key = base::HexDecode(device->key);
    auto [ours, theirs] = wire::FakeFramer::Pair();
    auto p = std::unique_ptr<FakePhone>(new FakePhone(std::move(ours)));
    p->serve_ = std::thread([&host, f = std::move(theirs), seed]() mutable {
      host.Serve(std::move(f), "phone-" + std::to_string(seed), false);
    });
    auto client = wire::ClientHandshake::KnownDevice(id, *key);
    EXPECT_TRUE(client && p->Phone::Link(*client)) << p->last_error.message();
    if (!client || !p->tx) return nullptr;
    auto hello = p->Next();
    EXPECT_TRUE(hello && hello->kind == protocol::kHello);
    return p;
  }

  ~FakePhone() override { Close(); }

  // The next record within the time, or nothing; records kept by Sync come first.
  std::optional<wire::Opened> Next(base::Duration within = std::chrono::seconds(3)) {
    if (!held_.empty()) {
      auto r = std::move(held_.front());
      held_.pop_front();
      return r;
    }
    return Phone::Next(within);
  }
  // The next record of the kind, skipping others.
  std::optional<wire::Opened> NextOf(uint8_t kind, base::Duration within = std::chrono::seconds(3)) {
    const auto until = base::Clock::now() + within;
    while (base::Clock::now() < until) {
      auto r = Next(std::chrono::duration_cast<base::Duration>(until - base::Clock::now()));
      if (!r) return std::nullopt;
      if (r->kind == kind) return r;
    }
    return std::nullopt;
  }

  // Returns once the host has handled every record sent before: the answer
  // to a PING comes after them. Other records are kept for Next.
  void Sync() {
    const std::string tag = "sync" + std::to_string(++syncs_ % 10000);
    Send(protocol::kPing, std::string(8 - tag.size(), '-') + tag);
    std::deque<wire::Opened> seen;
    for (;;) {
      auto r = Next();
      ASSERT_TRUE(r) << "no answer to a ping";
      if (r->kind == protocol::kPong && base::AsText(r->payload().first(8)).ends_with(tag)) break;
      seen.push_back(std::move(*r));
    }
    for (auto& r : seen) held_.push_back(std::move(r));
  }

  // Ends the link and waits until the host has finished with it.
  void Close() {
    (void)framer->Close();
    if (serve_.joinable()) serve_.join();
  }

 private:
  explicit FakePhone(std::unique_ptr<wire::FakeFramer> f) : Phone(std::move(f)) {}

  std::deque<wire::Opened> held_;
  std::thread serve_;
  int syncs_ = 0;
};

// Keeps every log line while it lives.
class LogCapture : public base::LogOutput {
 public:
  static std::shared_ptr<LogCapture> Start() {
    auto c = std::make_shared<LogCapture>();
    c->previous_ = base::SetLogOutput(c);
    return c;
  }
  void Stop() { base::SetLogOutput(previous_); }
  void WriteLog(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits up to the time for a line holding the text.
  bool WaitFor(std::string_view text, base::Duration within) {
    const auto until = base::Clock::now() + within;
    do {
      for (const auto& l : Lines()) {
        if (l.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (base::Clock::now() < until);
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<base::LogOutput> previous_;
};

// A host over a scripted screen and a fresh pairing store; Start makes the
// host, after the test has set up the screen.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    auto s = store::Store::Open(dir_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    screen_ = std::make_shared<screen::FakeScreen>();
  }
  void TearDown() override {
    host_.reset();
    store_.reset();
  }
  void Start(Config cfg = {}) {
    host_.reset();
    if (cfg.name.empty()) cfg.name = "Studio PC";
    cfg.os_version = "12";
    host_ = Host::NewOn(*store_, screen_, std::move(cfg));
  }
  std::unique_ptr<FakePhone> Phone() { return FakePhone::Link(*host_, *store_, ++seed_); }

  base::TempDir temp_{"qm-link"};  // declared first: it goes last
  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<screen::FakeScreen> screen_;
  std::unique_ptr<Host> host_;
  uint8_t seed_ = 0;
};

}  // namespace quillmere::host
