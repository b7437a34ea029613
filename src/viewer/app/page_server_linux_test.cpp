/*
 * Runs a real PageServer on a loopback port and talks to it mostly over raw sockets, so that the
 * exact bytes of each request and answer can be set and checked. SetUp starts the app, then the
 * server, and takes the secret and the port out of the server's URL; the tests build right and
 * wrong paths, Host and Origin values from these. Exchange sends one request and collects the
 * whole answer, and Header picks a value out of it. Two tests go beyond that: one holds a
 * websocket open through a client, and one forks a child that runs as another user.
 */
#include "viewer/app/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "core/base/log_capture.h"
#include "viewer/app/app_testing.h"

namespace quillmere::viewer::app::testing {
namespace {

using namespace std::chrono_literals;

// Sends one request on a connection of its own and reads the answer until the server closes.
std::string Exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // The five seconds bound each read, not the whole exchange. A read that times out returns -1
    // and ends the loop below just as a close does, so the caller gets whatever had arrived. A
    // failed connect gives an empty string.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

// The search includes the line break before the name, so a name can't match as the tail of a
// longer one. The value starts past that break, the name and ": ", hence the 4: for
// "Content-Type", 12 + 4 = 16 characters after the match. The match is case-sensitive, and a
// missing header gives the same empty string as an empty value.
std::string Header(const std::string& answer, const std::string& name) {
  const auto at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 4;
  return answer.substr(from, answer.find("\r\n", from) - from);
}

class PageServerTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    Start();
    // Port 0 lets the system pick a free port, so the real number has to be read back from the
    // server before any Host or Origin can be built.
    auto s = PageServer::Listen(*app_, 0);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    port_ = server_->port();
    const std::string url = server_->Url();
    // The URL ends in the secret and a slash. 16 random bytes make 32 hex digits, so the secret
    // starts 33 characters before the end.
    secret_ = url.substr(url.size() - 33, 32);
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // The server goes first: it holds a reference to the app, and its destructor waits for
    // connection tasks that still call Detach on it.
    server_.reset();
    AppTest::TearDown();
  }
  // The host is passed in full, port included, so that a test can send a wrong one. Whatever is
  // given as extra must be whole header lines, each with its own line break. Exchange reads until
  // the server closes, which is why the request asks for that.
  std::string Get(const std::string& path, const std::string& host, const std::string& extra = "") {
    return Exchange(port_, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n");
  }
  std::unique_ptr<PageServer> server_;
  int port_ = 0;
  std::string secret_, host_;
};

TEST_F(PageServerTest, OnlyTheSecretPathWithTheExactHostIsServed) {
  base::LogCapture log;
  const std::string base = "/" + secret_ + "/";
  // The refused rows each spoil one thing: the Host by name, by port (one too high) or by being
  // empty, and the path by a missing last slash, a secret of zeros, a secret short of its first
  // digit, or a file name that isn't one of the page's.
  struct Case {
    std::string path, host;
    int status;
    std::string type;
  } cases[] = {
      {base, host_, 200, "text/html; charset=utf-8"},
      {base + "app.js", host_, 200, "text/javascript; charset=utf-8"},
      {base + "style.css", host_, 200, "text/css; charset=utf-8"},
      {base + "icon.png", host_, 200, "image/png"},
      {"/" + secret_, host_, 404, ""},
      {base, "localhost:" + std::to_string(port_), 404, ""},
      {base, "127.0.0.1:" + std::to_string(port_ + 1), 404, ""},
      {base, "", 404, ""},
      {"/" + std::string(32, '0') + "/", host_, 404, ""},
      {"/" + secret_.substr(1) + "/", host_, 404, ""},
      {base + "web/app.js", host_, 404, ""},
      {base + "secret.js", host_, 404, ""},
      {"/", host_, 404, ""},
  };
  for (const auto& c : cases) {
    const std::string answer = Get(c.path, c.host);
    // Twelve characters are "HTTP/1.1 " (9) and the three digits of the status.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.path << " " << c.host;
    if (c.status == 200) {
      EXPECT_EQ(Header(answer, "Content-Type"), c.type) << c.path;
      EXPECT_EQ(Header(answer, "Cache-Control"), "no-store");
      EXPECT_EQ(Header(answer, "Referrer-Policy"), "no-referrer");
      EXPECT_EQ(Header(answer, "X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(Header(answer, "Content-Security-Policy"),
                "default-src 'self'; connect-src 'self' ws://" + host_ +
                    "; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; frame-ancestors 'none'; "
                    "base-uri 'none'");
    } else {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n404 page not found\n")) << c.path << " " << c.host;
      // Only File adds the security headers to a plain answer, so a refusal must come without
      // them.
      EXPECT_EQ(Header(answer, "Content-Security-Policy"), "");
    }
  }
  EXPECT_TRUE(log.lines().empty());  // refusals of the path or the host are not logged
}

TEST_F(PageServerTest, TheWebSocketNeedsThePagesOwnOrigin) {
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string path = "/" + secret_ + "/ws";
  for (const std::string& origin : std::vector<std::string>{
           "", "Origin: http://localhost:" + std::to_string(port_) + "\r\n", "Origin: http://evil.example\r\n"}) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + upgrade + origin + "\r\n";
    const std::string answer = Exchange(port_, request);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403") << origin;
    EXPECT_TRUE(answer.ends_with("forbidden\n")) << origin;
  }
  // The right origin with another Host is still not this page.
  const std::string answer = Exchange(
      port_, "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n" + upgrade +
                 "Origin: http://" + host_ + "\r\n\r\n");
  // The websocket's check looks at the Host before the Origin, so this is the 404 of an unknown
  // page and not the 403 above.
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 404");
}

// The websocket's 101 answer carries the same security headers as the page.
TEST_F(PageServerTest, TheWebSocketsAcceptCarriesTheSecurityHeaders) {
  // Exchange won't do here, as it reads until the server closes and an accepted websocket stays
  // open.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = "GET /" + secret_ + "/ws HTTP/1.1\r\nHost: " + host_ +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://" + host_ + "\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) got += c;
  ::close(fd);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 101") << got;
  const std::string page = Get("/" + secret_ + "/app.js", host_);
  for (const std::string name : {"Cache-Control", "Referrer-Policy", "X-Content-Type-Options",
                                 "Content-Security-Policy"}) {
    // Without this check two missing headers would pass the comparison below, since both would
    // read as empty.
    EXPECT_FALSE(Header(got, name).empty()) << name;
    EXPECT_EQ(Header(got, name), Header(page, name)) << name;
  }
}

TEST_F(PageServerTest, APageTalksOverTheSocketAndAnOverlongMessageEndsIt) {
  web::Options o;
  o.proxy_from_env = false;
  web::Client client(o);
  // One deadline covers the dial and every read and write made with this context.
  const auto ctx = base::Context::Background().WithTimeout(10s);
  auto ws = client.Dial(ctx, "ws://" + host_ + "/" + secret_ + "/ws", {{"Origin", "http://" + host_}});
  ASSERT_TRUE(ws) << ws.error().message();
  auto hello = (*ws)->Read(ctx);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*base::ParseJson(hello->data))["t"], "hello");
  // The server attaches the page on a task of its own, so the test has to poll for it.
  ASSERT_TRUE(base::Eventually([&] { return app_->CurrentPage() != nullptr; }));
  // 2 MiB exactly is read (and, being no command, ignored); a byte more ends the page.
  const std::string most(2 * 1024 * 1024, ' ');
  ASSERT_TRUE((*ws)->Write(ctx, true, base::AsBytes(most)));
  // The connection's messages are read one after another by a single loop, so an answer to this
  // command shows that the big message before it was taken whole.
  ASSERT_TRUE((*ws)->Write(ctx, true, base::AsBytes(R"({"t":"refresh"})")));
  EXPECT_TRUE(base::Eventually([&] {
    std::lock_guard lock(nearby_->mu);
    return nearby_->refreshes >= 2;  // the attach's and the command's
  })) << nearby_->refreshes << " page " << (app_->CurrentPage() != nullptr);
  EXPECT_NE(app_->CurrentPage(), nullptr);
  // The server may close while the message is still going out.
  (void)(*ws)->Write(ctx, true, base::AsBytes(most + " "));
  // The read fails on the overlong message, which ends the server's loop; the loop then closes the
  // connection and detaches the page.
  EXPECT_TRUE(base::Eventually([&] { return app_->CurrentPage() == nullptr; }));
  EXPECT_GT(app_->Idle(), base::Duration::zero());
}

// Another user's process is answered as if the page were not there, and the
// refusal is logged; its request reaches nothing of the viewer.
TEST_F(PageServerTest, AnotherUsersProcessIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  base::LogCapture log;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address, the request and the expected text are all made before the fork, so the child has
  // nothing left to build. The path and Host are right, because the server logs a stranger only
  // when the request would otherwise have been let in.
  const std::string request = "GET /" + secret_ + "/ HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  static constexpr char kNotFound[] = "HTTP/1.1 404";
  // The child only makes system calls, as a child of a process with threads may not allocate.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, since a process that has given up root may no longer change it.
    // The exit codes tell the failures apart: 2 for the change of user, 3 for the connection, 1
    // for a wrong answer.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char got[sizeof kNotFound - 1];
    size_t have = 0;
    // A read may bring fewer than the 12 bytes wanted, so they are gathered until the buffer is
    // full, the server closes or the timeout strikes.
    for (ssize_t n; have < sizeof got && (n = ::read(fd, got + have, sizeof got - have)) > 0;) have += size_t(n);
    ::_exit(have == sizeof got && ::memcmp(got, kNotFound, sizeof got) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit code and counts as -1.
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "the stranger was not answered 404";
  EXPECT_TRUE(log.WaitFor("viewer: refused a connection from another user of this computer"));
  // The same path and Host work for this process, so it was the user that got the child refused.
  EXPECT_EQ(Get("/" + secret_ + "/", host_).substr(0, 12), "HTTP/1.1 200");
}

}  // namespace
}  // namespace quillmere::viewer::app::testing
