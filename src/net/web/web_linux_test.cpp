#include <sys/socket.h>

#include <gtest/gtest.h>

#include "net/web/web.h"

#include <map>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/base/bytes.h"
#include "core/base/eventually_testing.h"
#include "core/base/log.h"
#include "net/web/fake_server.h"

namespace quillmere::web {
namespace {

using testing::Answer;
using testing::FakeServer;
using testing::TestCert;
using testing::TestOptions;

const TestCert& Cert() {
  static const TestCert cert = TestCert::Make("IP:127.0.0.1,DNS:localhost,DNS:relay.test");
  return cert;
}

std::span<const uint8_t> Span(std::string_view s) { return base::AsBytes(s); }

FakeServer::Handlers HttpOnly(FakeServer::HttpHandler h) {
  FakeServer::Handlers out;
  out.http = std::move(h);
  return out;
}

Options NoProxy() {
  Options o;
  o.proxy_from_env = false;
  return o;
}

struct LogCapture : base::LogOutput {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<base::LogOutput> previous;
  void WriteLog(std::string_view line) override {
    std::lock_guard lock(mu);
    std::string_view text = line.substr(std::min<size_t>(line.size(), 20));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    lines.emplace_back(text);
  }
};

TEST(Web, HttpsRequest) {
  FakeServer server(HttpOnly([](const testing::Request& r) {
                       return Answer{201, "Created", {{"X-Echo", r.Header("X-Custom")}}, r.method + " " + r.target + " " + r.body};
                     }),
                    true, Cert());
  Client client(TestOptions(Cert()));
  auto res = client.Do(base::Context::Background(), "POST", server.base() + "/v1/x?y=1", {{"X-Custom", "abc"}}, "body");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->StatusLine(), "201 Created");
  EXPECT_EQ(res->Header("x-echo"), "abc");
  EXPECT_EQ(res->body, "POST /v1/x?y=1 body");
}

std::string Ws(const std::string& base) {
  return base.rfind("https://", 0) == 0 ? "wss://" + base.substr(8) : "ws://" + base.substr(7);
}

TEST(Web, CertificateChecks) {
  FakeServer wrong_name(HttpOnly([](const testing::Request&) { return Answer{}; }), true,
                        TestCert::Make("DNS:other.example"));
  FakeServer right_name(HttpOnly([](const testing::Request&) { return Answer{}; }), true, Cert());
  struct Case {
    std::string name;
    Options options;
    std::string base;
  } cases[] = {
      {"name mismatch", TestOptions(wrong_name.cert()), wrong_name.base()},
      {"unknown authority", NoProxy(), right_name.base()},
  };
  for (const auto& c : cases) {
    Client client(c.options);
    auto res = client.Do(base::Context::Background(), "GET", c.base + "/", {});
    ASSERT_FALSE(res) << c.name;
    EXPECT_NE(res.error().As<NotSentDetail>(), nullptr) << c.name << ": " << res.error().message();
    auto ws = client.Dial(base::Context::Background(), Ws(c.base) + "/", {});
    ASSERT_FALSE(ws) << c.name;
    EXPECT_EQ(ws.error().As<AnswerDetail>(), nullptr) << c.name;
  }
}

TEST(Web, FailuresBeforeSending) {
  Options none = NoProxy();
  none.lookup = [](const std::string&) { return std::vector<std::string>{}; };
  Client client(none);
  // A port nothing listens on, a name that does not resolve.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor free(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = free.local_endpoint().port();
  free.close();
  for (const std::string& url : {"https://127.0.0.1:" + std::to_string(port) + "/", std::string("https://nowhere.test/")}) {
    auto res = client.Do(base::Context::Background(), "GET", url, {});
    ASSERT_FALSE(res) << url;
    EXPECT_NE(res.error().As<NotSentDetail>(), nullptr) << url;
  }
  // An answer that never comes: the request went out.
  FakeServer slow(HttpOnly([](const testing::Request&) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(400));
                     return Answer{};
                   }),
                  true, Cert());
  Client trusting(TestOptions(Cert()));
  auto res = trusting.Do(base::Context::Background().WithTimeout(std::chrono::milliseconds(200)), "GET", slow.base(), {});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_EQ(res.error().As<NotSentDetail>(), nullptr);
}

// A WebSocket server that echoes, answers "limit N" by sending N bytes,
// "close" by closing with 4001 and a reason, and reports the client's close.
class Echo {
 public:
  Echo()
      : server(FakeServer::Handlers{nullptr,
                    [this](const testing::Request& r) -> std::optional<Answer> {
                      seen_header = r.Header("X-Custom");
                      if (r.target == "/refuse") return Answer{403, "Forbidden", {{"X-Why", "no"}}, "go away"};
                      return std::nullopt;
                    },
                    [this](const testing::Request&, WebSocket& ws) {
                      while (true) {
                        auto m = ws.Read(base::Context::Background());
                        if (!m) {
                          std::lock_guard lock(mu);
                          if (auto* c = m.error().As<CloseDetail>()) peer_close = c->code;
                          return;
                        }
                        if (m->text && m->data.rfind("limit ", 0) == 0) {
                          const std::string big(std::stoul(m->data.substr(6)), 'x');
                          (void)ws.Write(base::Context::Background(), false, Span(big));
                        } else if (m->text && m->data == "close") {
                          (void)ws.Close(4001, "bye now");
                          return;
                        } else if (m->text && m->data == "silence") {
                          continue;
                        } else {
                          (void)ws.Write(base::Context::Background(), m->text, Span(m->data));
                        }
                      }
                    }},
               true, Cert()) {}

  std::mutex mu;
  std::string seen_header;
  uint16_t peer_close = 0;
  FakeServer server;
};

TEST(Web, WebSocketEchoAndHeaders) {
  Echo echo;
  Client client(TestOptions(Cert()));
  auto ws = client.Dial(base::Context::Background(), Ws(echo.server.base()) + "/echo", {{"X-Custom", "v1"}});
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(echo.seen_header, "v1");
  const auto ctx = base::Context::Background();
  ASSERT_TRUE((*ws)->Write(ctx, true, Span("hello")));
  ASSERT_TRUE((*ws)->Write(ctx, false, Span(std::string("\0\1\2", 3))));
  auto a = (*ws)->Read(ctx);
  auto b = (*ws)->Read(ctx);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->text);
  EXPECT_EQ(a->data, "hello");
  EXPECT_FALSE(b->text);
  EXPECT_EQ(b->data, std::string("\0\1\2", 3));
  ASSERT_TRUE((*ws)->Close(1000, ""));
  base::Eventually([&] {
    std::lock_guard lock(echo.mu);
    return echo.peer_close != 0;
  });
  std::lock_guard lock(echo.mu);
  EXPECT_EQ(echo.peer_close, 1000);
}

TEST(Web, RefusedUpgradeKeepsTheAnswer) {
  Echo echo;
  Client client(TestOptions(Cert()));
  auto ws = client.Dial(base::Context::Background(), Ws(echo.server.base()) + "/refuse", {});
  ASSERT_FALSE(ws);
  auto* answer = ws.error().As<AnswerDetail>();
  ASSERT_NE(answer, nullptr) << ws.error().message();
  EXPECT_EQ(answer->response.StatusLine(), "403 Forbidden");
  EXPECT_EQ(answer->response.Header("X-Why"), "no");
  EXPECT_EQ(answer->response.body, "go away");
  EXPECT_EQ(ws.error().As<NotSentDetail>(), nullptr);
}

// A plain answer is kept whole up to the body limit; a streamed one goes to the sink in pieces, whatever its size,
// until the sink has had enough.
TEST(Web, BodiesWholeOrInPieces) {
  std::string body(200 * 1024, 'x');
  for (size_t i = 0; i < body.size(); i += 997) body[i] = char('a' + i % 26);
  FakeServer server(HttpOnly([&](const testing::Request&) { return Answer{200, "OK", {}, body}; }), false);
  const auto bg = base::Context::Background();
  for (const uint64_t limit : {uint64_t(body.size()), uint64_t(body.size() - 1)}) {
    Options o = NoProxy();
    o.body_limit = limit;
    Client client(o);
    auto res = client.Do(bg, "GET", server.base() + "/", {});
    if (limit == body.size()) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, body);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().As<NotSentDetail>(), nullptr) << res.error().message();
    }
  }
  Options small = NoProxy();
  small.body_limit = 1;
  Client client(small);
  std::string got;
  int pieces = 0;
  auto res = client.Do(bg, "GET", server.base() + "/", {}, {}, [&](std::string_view piece) {
    got.append(piece);
    ++pieces;
    return base::Ok();
  });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(got, body);
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(res->body.empty());
  auto stopped = client.Do(bg, "GET", server.base() + "/", {}, {},
                           [](std::string_view) { return base::Status(base::Fail("enough")); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
}

TEST(Web, LimitDeadlineCancelAndClose) {
  Echo echo;
  Client client(TestOptions(Cert()));
  const auto bg = base::Context::Background();
  auto dial = [&] {
    auto ws = client.Dial(bg, Ws(echo.server.base()) + "/", {});
    EXPECT_TRUE(ws) << ws.error().message();
    return std::move(*ws);
  };
  {  // The limit changes while the socket is open.
    auto ws = dial();
    ws->SetReadLimit(100);
    ASSERT_TRUE(ws->Write(bg, true, Span("limit 100")));
    ASSERT_TRUE(ws->Read(bg));
    ws->SetReadLimit(99);
    ASSERT_TRUE(ws->Write(bg, true, Span("limit 100")));
    EXPECT_FALSE(ws->Read(bg));
  }
  {  // A read deadline ends the socket.
    auto ws = dial();
    auto r = ws->Read(bg, base::Clock::now() + std::chrono::milliseconds(50));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrTimeout()));
    EXPECT_FALSE(ws->Write(bg, true, Span("x")));
  }
  {  // An ended context ends a read in progress.
    auto ws = dial();
    auto ctx = bg.Child();
    std::thread cancel([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ctx.Cancel();
    });
    auto r = ws->Read(ctx);
    cancel.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
  }
  {  // The peer's close status and reason.
    auto ws = dial();
    ASSERT_TRUE(ws->Write(bg, true, Span("close")));
    auto r = ws->Read(bg);
    ASSERT_FALSE(r);
    auto* c = r.error().As<CloseDetail>();
    ASSERT_NE(c, nullptr) << r.error().message();
    EXPECT_EQ(c->code, 4001);
    EXPECT_EQ(c->reason, "bye now");
  }
  {  // A reader and a writer together.
    auto ws = dial();
    std::thread reader([&] {
      for (int i = 0; i < 50; ++i) {
        auto m = ws->Read(bg);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->data, std::to_string(i));
      }
    });
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(ws->Write(bg, false, Span(std::to_string(i))));
    reader.join();
  }
}

TEST(Web, FastestDial) {
  auto log = std::make_shared<LogCapture>();
  log->previous = base::SetLogOutput(log);
  Echo echo;
  // 127.0.0.2 refuses: the name's other address wins, with SNI for the name.
  Options o = TestOptions(Cert());
  o.fastest_dial = true;
  o.lookup = [](const std::string&) { return std::vector<std::string>{"127.0.0.2", "127.0.0.1"}; };
  Client client(o);
  const std::string url = "wss://relay.test:" + std::to_string(echo.server.port()) + "/";
  auto ws = client.Dial(base::Context::Background(), url, {});
  base::SetLogOutput(log->previous);
  ASSERT_TRUE(ws) << ws.error().message();
  std::lock_guard lock(log->mu);
  ASSERT_EQ(log->lines.size(), 1u);
  const std::string want = "relay: relay.test entered at 127.0.0.1:" + std::to_string(echo.server.port()) + " (";
  EXPECT_EQ(log->lines[0].substr(0, want.size()), want);
  EXPECT_NE(log->lines[0].find(" ms, fastest of 2)"), std::string::npos);
}

// A CONNECT proxy for one tunnel.
class Proxy {
 public:
  Proxy() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      namespace asio = boost::asio;
      boost::system::error_code ec;
      asio::ip::tcp::socket in = acceptor_.accept(ec);
      if (ec) return;
      asio::streambuf buf;
      asio::read_until(in, buf, "\r\n\r\n", ec);
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      request_line = head.substr(0, head.find("\r\n"));
      const std::string target = request_line.substr(8, request_line.find(' ', 8) - 8);
      asio::ip::tcp::socket out(io_);
      out.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)))}, ec);
      asio::write(in, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
      auto pump = [](asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
        char data[4096];
        boost::system::error_code e;
        while (true) {
          size_t n = from.read_some(asio::buffer(data), e);
          if (e) break;
          asio::write(to, asio::buffer(data, n), e);
          if (e) break;
        }
        to.shutdown(asio::ip::tcp::socket::shutdown_send, e);
      };
      std::thread back([&] { pump(out, in); });
      pump(in, out);
      back.join();
    });
  }
  ~Proxy() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string request_line;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(Web, ProxyTunnel) {
  Echo echo;
  Proxy proxy;
  Options o = TestOptions(Cert());
  o.proxy_from_env = true;
  o.getenv = [&](const char* name) {
    return std::string(name) == "HTTPS_PROXY" ? "http://127.0.0.1:" + std::to_string(proxy.port()) : std::string();
  };
  // Loopback is never proxied, so the name stands for the server.
  o.lookup = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
  Client client(o);
  const std::string port = std::to_string(echo.server.port());
  auto ws = client.Dial(base::Context::Background(), "wss://relay.test:" + port + "/", {});
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->Write(base::Context::Background(), true, Span("through")));
  auto m = (*ws)->Read(base::Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "through");
  (*ws)->Drop();
  ws->reset();
  EXPECT_EQ(proxy.request_line, "CONNECT relay.test:" + port + " HTTP/1.1");
}

}  // namespace
}  // namespace quillmere::web
