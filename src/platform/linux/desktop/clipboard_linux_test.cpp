// The clipboard against a remote-desktop service of the test's own on a
// private session bus, which hands out pipes it controls: an app's paste that
// stalls holds up neither the reading of a new copy nor the program.

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "core/base/eventually_testing.h"
#include "platform/linux/desktop/bus_loop_linux.h"
#include "platform/linux/desktop/clipboard.h"
#include "platform/linux/desktop/private_bus_testing.h"

namespace quillmere::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRd = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kSessionPath = "/org/gnome/Mutter/RemoteDesktop/Session/1";

// Mutter's remote-desktop side: one session whose selection pipes are the
// test's, and a note of each write the program said it finished.
class FakeRemoteDesktop {
 public:
  explicit FakeRemoteDesktop(const std::string& address) {
    conn_ = sdbus::createSessionBusConnectionWithAddress(address);
    conn_->requestName(kRd);
    rd_ = sdbus::createObject(*conn_, "/org/gnome/Mutter/RemoteDesktop");
    rd_->registerMethod("CreateSession").onInterface(kRd).implementedAs([] { return sdbus::ObjectPath(kSessionPath); });
    rd_->finishRegistration();
    s_ = sdbus::createObject(*conn_, kSessionPath);
    for (const char* m : {"Start", "Stop"}) s_->registerMethod(m).onInterface(kSession).implementedAs([] {});
    using Options = std::map<std::string, sdbus::Variant>;
    for (const char* m : {"EnableClipboard", "SetSelection"}) {
      s_->registerMethod(m).onInterface(kSession).implementedAs([](const Options&) {});
    }
    s_->registerMethod("NotifyKeyboardKeycode").onInterface(kSession).implementedAs([](uint32_t, bool) {});
    s_->registerMethod("SelectionWrite").onInterface(kSession).implementedAs([this](uint32_t serial) {
      return Fd(serial, &write_ends_);
    });
    s_->registerMethod("SelectionRead").onInterface(kSession).implementedAs([this](const std::string&) {
      return Fd(0, &read_ends_);
    });
    s_->registerMethod("SelectionWriteDone").onInterface(kSession).implementedAs([this](uint32_t serial, bool ok) {
      std::lock_guard lock(mu_);
      done_[serial] = ok;
      cv_.notify_all();
    });
    s_->registerSignal("SelectionOwnerChanged").onInterface(kSession).withParameters<Options>();
    s_->registerSignal("SelectionTransfer").onInterface(kSession).withParameters<std::string, uint32_t>();
    s_->registerSignal("Closed").onInterface(kSession);
    s_->finishRegistration();
    loop_ = std::make_unique<BusLoop>(*conn_, "test: remote desktop");
  }
  ~FakeRemoteDesktop() {
    loop_.reset();
    for (auto& [_, fd] : write_ends_) ::close(fd);
    for (auto& [_, fd] : read_ends_) ::close(fd);
  }

  void Transfer(uint32_t serial) {
    s_->emitSignal("SelectionTransfer").onInterface(kSession).withArguments(std::string("text/plain"), serial);
  }
  // Another app copied text: the program's read finds it in the pipe.
  void Copied(const std::string& text) {
    {
      std::lock_guard lock(mu_);
      copy_ = text;
    }
    std::map<std::string, sdbus::Variant> options{{"session-is-owner", sdbus::Variant(false)},
                                                   {"mime-types", sdbus::Variant(std::vector<std::string>{"text/plain"})}};
    s_->emitSignal("SelectionOwnerChanged").onInterface(kSession).withArguments(options);
  }
  // The app that took paste serial goes away without reading it.
  void Drop(uint32_t serial) {
    std::lock_guard lock(mu_);
    if (auto it = write_ends_.find(serial); it != write_ends_.end()) {
      ::close(it->second);
      write_ends_.erase(it);
    }
  }
  // Whether the program finished paste serial, and how, within the time.
  std::optional<bool> Done(uint32_t serial, base::Duration within) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return done_.count(serial) > 0; })) return std::nullopt;
    return done_[serial];
  }

 private:
  // A new pipe: the program gets one end, the test keeps the other (for a
  // read, with the copied text written and closed).
  sdbus::UnixFd Fd(uint32_t key, std::map<uint32_t, int>* kept) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return sdbus::UnixFd(-1);
    std::lock_guard lock(mu_);
    if (kept == &read_ends_) {
      (void)!::write(p[1], copy_.data(), copy_.size());
      ::close(p[1]);
      read_ends_[static_cast<uint32_t>(read_ends_.size())] = -1;
      return sdbus::UnixFd(p[0], sdbus::adopt_fd);
    }
    (*kept)[key] = p[0];
    return sdbus::UnixFd(p[1], sdbus::adopt_fd);
  }

  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> rd_, s_;
  std::unique_ptr<BusLoop> loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string copy_;
  std::map<uint32_t, int> write_ends_, read_ends_;
  std::map<uint32_t, bool> done_;
};

TEST(Clipboard, AStalledPasteHoldsUpNeitherTheNextCopyNorTheProgram) {
  PrivateBus bus("qm-clip-bus");
  if (const std::string why = bus.Start(); !why.empty()) GTEST_SKIP() << why;
  FakeRemoteDesktop rd(bus.Address());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> copied;
  // Far longer than the test: the stalled paste stays stalled until its app goes.
  Clipboard clip(bus.Connector(), {.settle = 10ms, .io_limit = 1h});
  clip.on_copy = [&](const std::string& t) {
    std::lock_guard lock(mu);
    copied.push_back(t);
    cv.notify_all();
  };
  clip.Start();
  ASSERT_TRUE(base::Eventually([&] { return clip.Open(); }, 5s));
  ASSERT_TRUE(clip.Set(std::string(4 << 20, 'p')));  // far more than a pipe holds

  rd.Transfer(7);
  rd.Copied("copied meanwhile");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !copied.empty(); })) << "the copy waited for the stalled paste";
    EXPECT_EQ(copied, std::vector<std::string>{"copied meanwhile"});
  }
  EXPECT_EQ(clip.State(), std::make_pair(std::string("copied meanwhile"), false));
  EXPECT_EQ(rd.Done(7, 0ms), std::nullopt) << "the paste was not stalled: the test shows nothing";

  // The pasting app goes: its paste fails, and the program lives on to serve the next.
  rd.Drop(7);
  EXPECT_EQ(rd.Done(7, 5s), std::optional<bool>(false));
  ASSERT_TRUE(clip.Set("small"));
  rd.Transfer(8);
  EXPECT_EQ(rd.Done(8, 5s), std::optional<bool>(true));
}

}  // namespace
}  // namespace quillmere::desktop
