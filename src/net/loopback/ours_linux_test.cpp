/*
 * Runs the listener and the table questions over real loopback sockets and the running kernel's
 * own tables. ListenerTest accepts on an io thread while the test thread plays the client; the
 * handler leaves its result under mu_ and wakes WaitAccepted. Clients and listeners of another
 * user are forked children that give up root, so those checks are skipped without it. The
 * remaining tests ask about connections and listeners directly, without an Ours.
 */
#include "net/loopback/ours.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/format.h"
#include "core/base/log_capture.h"
#include "net/loopback/loopback.h"
#include "net/loopback/table.h"

namespace quillmere::loopback {
namespace {

using boost::asio::ip::tcp;


// A client of another user: connects to the port, then reports whether the
// server closed the connection (0) or kept it open (1).
pid_t StrangerClient(int port) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The group is changed first, because setgid is no longer permitted once the user id has left
  // root. Exit codes 2 and 3 keep a failed setup apart from the server's answer.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
  // A connection kept open sends nothing, so after 5 seconds read returns -1 and the child exits
  // with 1; a closed one reads 0 bytes and exits with 0.
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  ::_exit(::read(s, &c, 1) == 0 ? 0 : 1);
}

int ExitOf(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no exit code can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    ours_ = OnlyOurs(std::move(acceptor));
    port_ = ours_->Addr().port();
  }
  void TearDown() override {
    // Close belongs on the listener's executor, hence the post. It ends an accept still pending,
    // which leaves run() without work and lets the join return.
    boost::asio::post(io_, [this] { ours_->Close(); });
    if (thread_.joinable()) thread_.join();
  }
  // Accepts one connection on the io thread; the result arrives in accepted_.
  void AcceptOne() {
    ours_->AsyncAccept([this](boost::system::error_code ec, tcp::socket s) {
      std::lock_guard lock(mu_);
      accepted_ = ec;
      peer_ = std::move(s);
      cv_.notify_all();
    });
    // The accept is started before run(), which would return at once if it found no work.
    thread_ = std::thread([this] { io_.run(); });
  }
  std::optional<boost::system::error_code> WaitAccepted() {
    std::unique_lock lock(mu_);
    // The result stays empty if 5 seconds pass without a call of the handler.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return accepted_.has_value(); });
    return accepted_;
  }

  // Declared before ours_ and peer_ so that it is destroyed after them: their sockets and timer
  // belong to this context.
  boost::asio::io_context io_;
  std::unique_ptr<Ours> ours_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<boost::system::error_code> accepted_;
  std::optional<tcp::socket> peer_;
};

TEST_F(ListenerTest, AcceptsThisUsersClient) {
  AcceptOne();
  boost::asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), uint16_t(port_)));
  auto ec = WaitAccepted();
  ASSERT_TRUE(ec.has_value());
  EXPECT_FALSE(*ec) << ec->message();
  std::lock_guard lock(mu_);
  EXPECT_EQ(peer_->remote_endpoint().port(), client.local_endpoint().port());

  // The questions, over the system's own table.
  EXPECT_TRUE(ClientIsOurs(client.local_endpoint().port(), port_));
  EXPECT_TRUE(ListenerIsOurs(port_));
}

TEST_F(ListenerTest, RefusesAnotherUsersClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  base::LogCapture capture;
  // The stranger connects before the io thread exists, so the fork copies no running threads.
  const pid_t stranger = StrangerClient(port_);
  ASSERT_GT(stranger, 0);
  AcceptOne();
  // Waiting for the child here puts the refusal before this user's client connects, so the accept
  // that follows must be a renewed one.
  EXPECT_EQ(ExitOf(stranger), 0) << "the stranger's connection was closed";

  // The wrapper went back to waiting: this user's client still gets in.
  boost::asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), uint16_t(port_)));
  auto ec = WaitAccepted();
  ASSERT_TRUE(ec.has_value());
  EXPECT_FALSE(*ec);
  const auto lines = capture.lines();
  // Exactly one line: the stranger was logged, and the accepted client was not.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(base::Sprintf(
                "loopback: refused a connection to port %d from another user of this computer", port_)),
            std::string::npos)
      << lines[0];
}

TEST_F(ListenerTest, CloseEndsAPendingAccept) {
  AcceptOne();
  boost::asio::post(io_, [this] { ours_->Close(); });
  auto ec = WaitAccepted();
  ASSERT_TRUE(ec.has_value());
  EXPECT_EQ(*ec, boost::asio::error::operation_aborted);
}

// The lookup of one connection finds what the whole table holds, for an
// IPv4 client and an IPv6 one at the mapped address, and nothing for ports
// no connection joins.
TEST(ClientSocketsTest, TheOneConnectionAsTheTableHasIt) {
  boost::asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const int port = server.local_endpoint().port();
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "IPv6 client" : "IPv4 client");
    const auto to = mapped ? tcp::endpoint(boost::asio::ip::make_address("::ffff:127.0.0.1"), uint16_t(port))
                           : server.local_endpoint();
    tcp::socket client(io);
    client.connect(to);
    tcp::socket accepted = server.accept();
    const int from = client.local_endpoint().port();
    // The client's end is the row wanted: its own port is local, the server's is remote, it is not
    // listening, and it is this user's.
    const TcpSocket want{from, port, false, true};
    EXPECT_EQ(ClientSockets(from, port).value(), std::vector<TcpSocket>{want});
    EXPECT_TRUE(ClientIsOursIn(TcpSockets(), from, port));
    EXPECT_TRUE(ClientIsOurs(from, port));
  }
  // With the server's port at both ends, the only socket to be found there is the listener, and
  // that must not pass for a client.
  EXPECT_EQ(ClientSockets(port, port).value(), std::vector<TcpSocket>{});
  EXPECT_FALSE(ClientIsOurs(port, port));
}

TEST(ListenerIsOursTest, NobodyListeningOrAnotherUser) {
  // A port that was just free.
  int free_port;
  {
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    free_port = a.local_endpoint().port();
  }
  EXPECT_FALSE(ListenerIsOurs(free_port));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port was left 0 in the address, so bind picks one and getsockname writes it back into a.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::_exit(3);
    }
    const int port = ntohs(a.sin_port);
    (void)!::write(ready[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  int port = 0;
  // The child writes only after listen succeeded, so a full read means the port is being listened
  // on. If the child exits early, the pipe has no writer left and read returns 0 instead of
  // blocking.
  ASSERT_EQ(::read(ready[0], &port, sizeof port), ssize_t(sizeof port));
  ::close(ready[0]);
  EXPECT_FALSE(ListenerIsOurs(port));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace quillmere::loopback
