#include "net/httpd/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/base/eventually_testing.h"
#include "core/base/loop.h"

namespace quillmere::httpd {
namespace {

using namespace std::chrono_literals;

// A raw client: the bytes it sends and what comes back.
class Client {
 public:
  // A receive buffer of `window` bytes (0: the system's) holds back a large answer.
  explicit Client(int port, int window = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (window > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until the server closes (or 5 s pass without a byte).
  std::string All() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    return got;
  }
  // Reads n bytes, or fewer when the server closes.
  std::string Bytes(size_t n) {
    std::string got;
    char buf[65536];
    for (ssize_t r; got.size() < n && (r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()))) > 0;) {
      got.append(buf, size_t(r));
    }
    return got;
  }
  // Reads until the text has come, in chunks: for long answers.
  std::string UntilInChunks(std::string_view end) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      got.append(buf, size_t(n));
      if (got.find(end, got.size() - std::min(got.size(), size_t(n) + end.size())) != std::string::npos) break;
    }
    return got;
  }
  // Reads until the text has come.
  std::string Until(std::string_view end) {
    std::string got;
    char buf[1];
    while (got.find(end) == std::string::npos && ::read(fd_, buf, 1) == 1) got += buf[0];
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class ServerTest : public ::testing::Test {
 protected:
  void Start(Settings settings = {}) {
    std::vector<Route> routes;
    routes.push_back({"GET", "/page", [](const Request& r, Reply reply) {
                        reply(Response::Text(200, "page " + r.target));
                      }, nullptr, nullptr});
    routes.push_back({"POST", "/echo", [](const Request& r, Reply reply) {
                        Response res;
                        res.headers = {{"X-Seen", r.Header("x-mine")}};
                        res.body = r.body;
                        reply(std::move(res));
                      }, nullptr, nullptr});
    // Answers later, from another thread.
    routes.push_back({"GET", "/later", [this](const Request&, Reply reply) {
                        std::lock_guard lock(mu_);
                        later_.push_back(std::move(reply));
                      }, nullptr, nullptr});
    Route ws;
    ws.path = "/ws";
    ws.check = [](const Request& r) -> std::optional<Response> {
      if (r.Header("Origin") == "http://elsewhere") return Response::Text(403, "forbidden");
      return std::nullopt;
    };
    ws.socket = [this](const Request&, std::unique_ptr<web::WebSocket> s) {
      std::shared_ptr<web::WebSocket> shared(std::move(s));
      {
        std::lock_guard lock(mu_);
        sockets_.push_back(shared);
      }
      Echo(shared);
    };
    routes.push_back(std::move(ws));
    auto server = Server::Listen(0, std::move(routes), settings);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  static void Echo(const std::shared_ptr<web::WebSocket>& s) {
    s->ReadAsync(base::Duration::zero(), [s](base::Result<web::Message> m) {
      if (!m) return;
      s->WriteAsync(m->text, "echo " + m->data, 5s, nullptr);
      Echo(s);
    });
  }
  void TearDown() override {
    if (server_) server_->Close();
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) s->Drop();
  }

  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<Reply> later_;
  std::vector<std::shared_ptr<web::WebSocket>> sockets_;
};

TEST_F(ServerTest, RoutesByMethodAndPathOnOneConnection) {
  Start();
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  c.Send("GET /page?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string a = c.Until("page /page?x=1\n");
  EXPECT_EQ(StatusLine(a), "HTTP/1.1 200 OK");
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nX-Mine: yes\r\nContent-Length: 5\r\n\r\nhello");
  a = c.Until("hello");
  EXPECT_EQ(StatusLine(a), "HTTP/1.1 200 OK");
  EXPECT_NE(a.find("X-Seen: yes\r\n"), std::string::npos) << a;
  c.Send("DELETE /page HTTP/1.1\r\nHost: h\r\n\r\n");
  a = c.All();
  EXPECT_EQ(StatusLine(a), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(a.find("Allow: GET\r\n"), std::string::npos) << a;

  Client other(server_->port());
  other.Send("GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n");
  a = other.All();
  EXPECT_EQ(StatusLine(a), "HTTP/1.1 404 Not Found");
  EXPECT_NE(a.find("\r\n\r\n404 page not found\n"), std::string::npos) << a;
}

// Thousands of requests written at once on one connection are answered in
// order, each from the same bounded stack (a frame per request overflows it
// after a thousand or two), and the connection still serves after them.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderWhateverTheirNumber) {
  Start();
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  constexpr int kRequests = 10000;
  std::string all;
  for (int i = 0; i < kRequests; ++i) {
    all += "GET /page?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    // An answer of the server's own in between: a body the route reads.
    if (i == kRequests / 2) all += "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}";
  }
  // The answers are read while the requests go, or both sides' buffers fill.
  std::thread writer([&] { c.Send(all); });
  const std::string last = "page /page?i=" + std::to_string(kRequests - 1) + "\n";
  const std::string got = c.UntilInChunks(last);
  writer.join();
  size_t at = 0;
  size_t echoed = std::string::npos;
  for (int i = 0; i < kRequests; ++i) {
    at = got.find("\r\n\r\npage /page?i=" + std::to_string(i) + "\n", at);
    ASSERT_NE(at, std::string::npos) << "answer " << i << " missing or out of order";
    if (i == kRequests / 2) echoed = got.find("\r\n\r\n{}HTTP/1.1", at);
    if (i == kRequests / 2 + 1) {
      EXPECT_LT(echoed, at) << "the echo's answer is not between its neighbours'";
    }
  }
  c.Send("GET /page?after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(c.All().find("page /page?after\n"), std::string::npos);
}

TEST_F(ServerTest, ARequestInPiecesAndAnAnswerTheSocketTakesSlowlyComeWhole) {
  Start();
  // A small window: the answer can't all leave at once, so the rest waits for the client to read.
  Client c(server_->port(), 4096);
  ASSERT_TRUE(c.connected());
  const std::string body(2 * 1024 * 1024, 'x');
  c.Send("POST /echo HTTP/1.1\r\nHo");
  c.Send("st: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  c.Send(body.substr(0, 1000));
  c.Send(body.substr(1000));
  std::string a = c.Until("\r\n\r\n");
  EXPECT_EQ(StatusLine(a), "HTTP/1.1 200 OK");
  EXPECT_NE(a.find("Content-Length: 2097152\r\n"), std::string::npos) << a;
  EXPECT_TRUE(c.Bytes(body.size()) == body);
  // The connection is kept for the next request.
  c.Send("GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StatusLine(c.Until("page /page\n")), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, BadRequestsAreRefusedWithoutHoldingOthersUp) {
  Settings s;
  s.header_limit = 1024;
  s.body_limit = 64;
  s.header_timeout = 300ms;
  s.idle_timeout = 300ms;
  Start(s);
  // A slow client holds its own connection only, and is turned away in time.
  Client slow(server_->port());
  slow.Send("GET /page HTTP/1.1\r\nHo");
  // A reply that comes later holds up nothing either.
  Client waiting(server_->port());
  waiting.Send("GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
  struct Case {
    const char* what;
    std::string sent;
    const char* status;
  } cases[] = {
      {"malformed", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"huge header", "GET /page HTTP/1.1\r\nX: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"huge body", "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    Client client(server_->port());
    client.Send(c.sent);
    EXPECT_EQ(StatusLine(client.All()), c.status) << c.what;
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(StatusLine(slow.All()), "HTTP/1.1 408 Request Timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(later_.size(), 1u);
    std::thread([r = later_[0]] { r(Response::Text(200, "at last")); }).join();
  }
  EXPECT_NE(waiting.Until("at last\n").find("HTTP/1.1 200 OK"), std::string::npos);
  // Then the kept connection idles out.
  EXPECT_EQ(waiting.All(), "");
}

// Many connections each sending all but the end of a body: together they hold
// no more than the server's limit for bodies (the rest are turned away at
// once), and those it holds are dropped at the body's deadline, giving their
// room back. An announced length counts whole; a chunked body as it grows.
TEST_F(ServerTest, UnfinishedBodiesHoldLittleAndNotForLong) {
  const struct {
    const char* what;
    size_t body_limit, bodies_limit;
    std::string sent;
    int connections, held;
  } cases[] = {
      {"announced length", 1000, 3000,
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(999, 'a'), 10, 3},
      // A string grown to 40 KiB holds from 40 KiB to under twice that: one fits, two never do.
      {"chunked", 2 * 40960 - 1, 2 * 40960 - 1,
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\na000\r\n" + std::string(40960, 'c') +
           "\r\n",
       2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    s.body_limit = c.body_limit;
    s.bodies_limit = c.bodies_limit;
    s.body_timeout = 300ms;
    Start(s);
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < c.connections; ++i) {
      clients.push_back(std::make_unique<Client>(server_->port()));
      clients.back()->Send(c.sent);
    }
    std::vector<std::future<std::pair<std::string, base::Duration>>> answers;
    for (auto& client : clients) {
      answers.push_back(std::async(std::launch::async, [&client, began] {
        const std::string status = StatusLine(client->All());
        return std::pair{status, base::Duration(std::chrono::steady_clock::now() - began)};
      }));
    }
    int held = 0, refused = 0;
    for (auto& a : answers) {
      const auto [status, after] = a.get();
      if (status == "HTTP/1.1 408 Request Timeout") {
        ++held;
        EXPECT_GE(after, 300ms);
        EXPECT_LT(after, 5s);
      } else {
        EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable");
        ++refused;
      }
    }
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(refused, c.connections - c.held);
    // The room is back once they are gone.
    Client whole(server_->port());
    whole.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nwhole");
    const std::string answer = whole.All();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nwhole")) << answer;
    server_->Close();
    server_.reset();
  }
}

TEST_F(ServerTest, WebSocketOnARoute) {
  Start();
  web::Options o;
  o.proxy_from_env = false;
  web::Client client(o);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws";
  auto ws = client.Dial(base::Context::Background().WithTimeout(5s), url, {});
  ASSERT_TRUE(ws) << ws.error().message();
  const std::string hi = "hi";
  ASSERT_TRUE((*ws)->Write(base::Context::Background(), true, base::AsBytes(hi)));
  auto m = (*ws)->Read(base::Context::Background(), base::Clock::now() + 5s);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "echo hi");
  (void)(*ws)->Close(1000, "");

  auto refused = client.Dial(base::Context::Background().WithTimeout(5s), url, {{"Origin", "http://elsewhere"}});
  ASSERT_FALSE(refused);
  const auto* answer = refused.error().As<web::AnswerDetail>();
  ASSERT_NE(answer, nullptr) << refused.error().message();
  EXPECT_EQ(answer->response.status, 403);
  EXPECT_EQ(answer->response.body, "forbidden\n");
}

TEST_F(ServerTest, ClosedServerCallsNoHandler) {
  Start();
  Client c(server_->port());
  c.Send("GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
  base::Eventually([&] {
    std::lock_guard lock(mu_);
    return !later_.empty();
  });
  server_->Close();
  EXPECT_EQ(c.All(), "");
  Client late(server_->port());
  EXPECT_FALSE(late.connected() && !late.All().empty());
}

// Another user's process is turned away before any route sees its request.
TEST_F(ServerTest, AnotherUsersConnectionIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Start();
  const int port = server_->port();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static constexpr char kRequest[] = "GET /page HTTP/1.1\r\nHost: h\r\n\r\n";
  // The child only makes system calls, as a child of a process with threads may not allocate.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
    char c;
    ::_exit(::read(fd, &c, 1) <= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  // This user's own request is answered.
  Client c(port);
  c.Send("GET /page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(c.All()), "HTTP/1.1 200 OK");
}

// A port held by a listener of someone else.
class Holder {
 public:
  Holder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~Holder() { Release(); }
  bool held() const { return held_; }
  int port() const { return port_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool held_ = false;
};

std::vector<Route> PageRoute() {
  Route page;
  page.method = "GET";
  page.path = "/page";
  page.http = [](const Request&, Reply reply) { reply(Response::Text(200, "page")); };
  return {page};
}

std::string GetPage(int port) {
  Client c(port);
  if (!c.connected()) return "";
  c.Send("GET /page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  return StatusLine(c.All());
}

// A host started again at once finds its port held for a moment longer by
// the copy before it: it takes the port as soon as that lets go.
TEST(ServerListenTest, APortStillHeldIsTakenOnceFree) {
  Holder other;
  ASSERT_TRUE(other.held());
  Settings s;
  s.listen_in_background = true;
  s.listen_retry = 5ms;
  s.listen_retry_most = 20ms;
  s.name = "test";
  std::atomic<int> told{0};
  s.listening = [&told] { ++told; };
  auto server = Server::Listen(other.port(), PageRoute(), s);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_FALSE((*server)->Listening());
  EXPECT_EQ((*server)->port(), other.port());
  other.Release();
  EXPECT_TRUE(base::Eventually([&] { return (*server)->Listening(); }));
  EXPECT_EQ(GetPage(other.port()), "HTTP/1.1 200 OK");
  EXPECT_EQ(told.load(), 1);
  (*server)->Close();

  // Without the background, a live listener on the port fails Listen at
  // once: it won't come free by waiting.
  Holder still;
  ASSERT_TRUE(still.held());
  Settings wait;
  wait.listen_wait = 60s;
  wait.listen_retry = 5ms;
  const auto asked = std::chrono::steady_clock::now();
  auto refused = Server::Listen(still.port(), PageRoute(), wait);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("listen tcp 127.0.0.1:"), std::string::npos);

  // Closing while still trying ends the tries.
  Settings background = s;
  background.listening = nullptr;
  auto closed = Server::Listen(still.port(), PageRoute(), background);
  ASSERT_TRUE(closed);
  (*closed)->Close();
  EXPECT_FALSE((*closed)->Listening());
}

// Answers to "Connection: close" leave the server's side of each
// connection waiting out TIME_WAIT; a new server gets the port anyway.
TEST(ServerListenTest, ThePortIsTakenAgainWhileConnectionsLinger) {
  int port = 0;
  {
    auto first = Server::Listen(0, PageRoute());
    ASSERT_TRUE(first);
    port = (*first)->port();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(GetPage(port), "HTTP/1.1 200 OK");
    (*first)->Close();
  }
  // The first listener's socket closes on its loop, a moment after Close;
  // a restarted program finds it gone, and only its connections linger.
  ASSERT_TRUE(base::Eventually([&] { return !Client(port).connected(); }));
  Settings s;
  s.listen_wait = std::chrono::seconds(10);
  auto again = Server::Listen(port, PageRoute(), s);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(GetPage(port), "HTTP/1.1 200 OK");
}

// The upgrade's 101 answer carries the route's headers.
TEST(ServerListenTest, TheUpgradeAnswerCarriesTheRoutesHeaders) {
  Route ws;
  ws.path = "/ws";
  ws.socket = [](const Request&, std::unique_ptr<web::WebSocket> s) { s->Drop(); };
  Settings s;
  s.upgrade_headers = [](const Request& r) {
    return Headers{{"X-Seen", r.Header("X-Mine")}, {"Cache-Control", "no-store"}};
  };
  auto server = Server::Listen(0, {ws}, s);
  ASSERT_TRUE(server);
  Client c((*server)->port());
  c.Send("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-Mine: hello\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const std::string answer = c.Until("\r\n\r\n");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 101 Switching Protocols");
  EXPECT_NE(answer.find("X-Seen: hello\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << answer;
  (*server)->Close();
}

}  // namespace
}  // namespace quillmere::httpd
