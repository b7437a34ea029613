#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/temp_dir_testing.h"
#include "core/proc/local_socket.h"

namespace quillmere::proc::local {
namespace {

using namespace std::chrono_literals;

// With every descriptor in use, a connection waits in the backlog and each
// accept of it fails at once: the server must stop and say so, not spin.
TEST(LocalServerLimits, AnAcceptThatFailsStopsTheServerAndSaysWhy) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to check memory it reports on, and
  // with no descriptor left it reports what it can't check.
  GTEST_SKIP() << "runs where the sanitizers don't: they need descriptors of their own";
#endif
  base::TempDir temp("qm-local-fds");
  std::filesystem::create_directories(temp.path());
  const std::string path = (temp.path() / "t.sock").string();
  std::atomic<int> accepted = 0, failures = 0;
  std::promise<std::string> failed;
  auto server = Server::Listen(
      base::Loop::Shared(), path, [&](std::shared_ptr<Stream> s) { ++accepted, s->Close(); }, nullptr,
      [&](const base::Error& why) {
        if (failures++ == 0) failed.set_value(why.message());
      });
  ASSERT_TRUE(server) << server.error().message();

  // The client's socket is made while there are descriptors left.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::fcntl(client, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(fd);
  const int dup_errno = errno;
  const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  auto why = failed.get_future();
  const bool heard = why.wait_for(10s) == std::future_status::ready;
  for (int fd : filler) ::close(fd);
  ::close(client);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);

  EXPECT_EQ(dup_errno, EMFILE);
  ASSERT_EQ(connected, 0) << std::strerror(errno);
  ASSERT_TRUE(heard) << "the failed accept was never reported";
  const std::string message = why.get();
  EXPECT_NE(message.find("accept"), std::string::npos) << message;
  EXPECT_EQ(message, "accept: too many open files");
  EXPECT_EQ(accepted, 0);
  // Stopped: with descriptors free again nothing takes a connection.
  EXPECT_FALSE(Dial(path, 2s));
  EXPECT_EQ(failures, 1);
  (*server)->Close();
}

}  // namespace
}  // namespace quillmere::proc::local
