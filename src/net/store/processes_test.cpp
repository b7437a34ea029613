// Stores of one data folder in separate processes, as the running host and a command hold them.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "net/store/store.h"
#include "net/store/store_testing.h"

namespace quillmere::store {
namespace {

using namespace testing;

constexpr int kWriters = 3;
constexpr int kDevicesEach = 20;

std::array<uint8_t, 16> WriterDevice(int writer, int n) {
  std::array<uint8_t, 16> id{};
  id[0] = uint8_t(writer);
  id[1] = uint8_t(n);
  return id;
}

class ProcessesTest : public StoreTest {
 protected:
  // Runs body in a child process; its exit status is what body answers.
  pid_t Child(const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(30);  // a child that hangs ends the test instead of holding it
      const bool ok = body();
      ::_exit(ok ? 0 : 1);
    }
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(ProcessesTest, WritersAtOnceLoseNothing) {
  int start[2], ids[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(ids), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(Child([&, w] {
      char go;
      if (::read(start[0], &go, 1) != 1) return false;
      // Every writer opens the empty folder at once: they must agree on one identity.
      auto s = Store::Open(dir_.string());
      if (!s) return false;
      const std::string id = (*s)->HostIDHex();
      if (::write(ids[1], id.data(), id.size()) != ssize_t(id.size())) return false;
      for (int n = 0; n < kDevicesEach; ++n) {
        auto d = (*s)->AddDevice(WriterDevice(w, n), "");
        if (!d) return false;
        (*s)->Touch(d->id, base::Sprintf("writer %d device %d", w, n), "");
        // Each writer forgets every fifth of its own devices again.
        if (n % 5 == 4 && !(*s)->Forget(d->id)) return false;
      }
      return true;
    }));
  }
  ::close(start[0]);
  ::close(ids[1]);
  ASSERT_EQ(::write(start[1], "gogogo", kWriters), kWriters);
  ::close(start[1]);
  for (pid_t pid : children) EXPECT_EQ(Wait(pid), 0);

  std::string all(32 * kWriters, '\0');
  ASSERT_EQ(::read(ids[0], all.data(), all.size()), ssize_t(all.size()));
  ::close(ids[0]);
  for (int w = 1; w < kWriters; ++w) EXPECT_EQ(all.substr(32 * w, 32), all.substr(0, 32));

  auto s = OpenStore();
  EXPECT_EQ(s->HostIDHex(), all.substr(0, 32));
  std::set<std::string> want;
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kDevicesEach; ++n) {
      if (n % 5 != 4) want.insert(base::HexEncode(WriterDevice(w, n)));
    }
  }
  std::set<std::string> got;
  for (const auto& d : s->Devices()) {
    EXPECT_TRUE(got.insert(d.id).second) << "twice: " << d.id;
    const int w = std::stoi(d.id.substr(0, 2), nullptr, 16), n = std::stoi(d.id.substr(2, 2), nullptr, 16);
    EXPECT_EQ(d.name, base::Sprintf("writer %d device %d", w, n));
  }
  EXPECT_EQ(got, want);
}

TEST_F(ProcessesTest, RunningCountsOnlyWhileItsHostLives) {
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t host = Child([&] {
    ::close(hold[1]);
    auto s = Store::Open(dir_.string());
    if (!s || !(*s)->SetRunning(RunningOn(52701, true))) return false;
    if (::write(ready[1], "r", 1) != 1) return false;
    char c;
    while (::read(hold[0], &c, 1) > 0) {
    }
    return true;
  });
  ::close(ready[1]);
  ::close(hold[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto command = OpenStore();
  EXPECT_EQ(command->Running(), (RunningOn(52701, true)));

  ::kill(host, SIGKILL);  // a crash: nothing is cleaned up
  EXPECT_EQ(Wait(host), 128 + SIGKILL);
  ::close(ready[0]);
  ::close(hold[1]);
  EXPECT_TRUE(fs::exists(dir_ / "running.json"));
  EXPECT_FALSE(command->Running());
}

}  // namespace
}  // namespace quillmere::store
