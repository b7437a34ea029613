/*
 * Runs the relay client and the phone's Dial against a FakeRelay on loopback. A test starts the
 * fake relay, runs a host through Running where it needs one, waits on the relay's counters or the
 * captured log, and steers the relay under its mutex. Data sockets come from an open request,
 * either pushed by the test or sent by the relay when a phone dials in. Whatever the callbacks
 * touch is declared before Running, so that Running is destroyed first and joins its thread while
 * those variables still exist.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/bytes.h"
#include "core/base/eventually_testing.h"
#include "core/base/log_capture.h"
#include "net/relay/client.h"
#include "net/relay/dial.h"
#include "net/relay/fake_relay_test.h"
#include "net/wire/client.h"
#include "net/wire/handshake.h"
#include "net/wire/record.h"

namespace quillmere::relay {
namespace {

using testing::FakeRelay;

// One certificate serves the whole run: the fake relays present it and TestWeb takes its options
// from it, so the two must come from the same object.
const web::testing::TestCert& Cert() {
  static const web::testing::TestCert cert = web::testing::TestCert::Make();
  return cert;
}

std::shared_ptr<web::Client> TestWeb() {
  static const auto client = std::make_shared<web::Client>(web::testing::TestOptions(Cert()));
  return client;
}

const std::string kSecret = std::string(64, 'a');
const std::string kRoom = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using Logs = base::LogCapture;

// Gives the first exact match, case included. A missing header reads as an empty string, which is
// how the phone test checks that no room secret was sent.
std::string Header(const web::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

// A relay client running on its own task against the given bases.
class Running {
 public:
  Running(std::vector<std::string> bases, std::function<void(Client&)> setup = nullptr) {
    client.relay = relayaddr::New(std::move(bases));
    client.room = kRoom;
    client.secret = kSecret;
    client.web = TestWeb();
    // With these, a relay that stops answering is noticed about 200 ms after its last pong instead
    // of the default 35 s.
    client.timing.ping_every = std::chrono::milliseconds(50);
    client.timing.pong_limit = std::chrono::milliseconds(150);
    // Runs before the thread starts, because Run reads the client's fields without a lock. It
    // comes after the defaults, so a test can override them.
    if (setup) setup(client);
    thread = std::thread([this] { client.Run(stop); });
  }
  ~Running() {
    // Run returns only once its context ends, so the cancel has to come before the join. The join
    // also waits for any serve still running, so a serve must not block for ever.
    stop.Cancel();
    thread.join();
  }
  Client client;
  base::Context stop = base::Context::Background().Child();
  std::thread thread;
};

TEST(RelayClient, WaitAfterSession) {
  using std::chrono::seconds;
  // The first two cases lie on either side of the 60 s mark: 61 s drops an 8 s back-off to 1 s,
  // and 59 s keeps it and doubles it to 16 s. The third doubles 16 s to 32 s, which is cut to 30
  // s, and the last shows that 30 s stays there.
  struct Case {
    seconds lasted, backoff, wait, next;
  } cases[] = {
      {seconds(61), seconds(8), seconds(1), seconds(2)},
      {seconds(59), seconds(8), seconds(8), seconds(16)},
      {seconds(0), seconds(16), seconds(16), seconds(30)},
      {seconds(0), seconds(30), seconds(30), seconds(30)},
  };
  for (const auto& c : cases) {
    const Wait w = AfterSession(c.lasted, c.backoff);
    EXPECT_EQ(w.wait, c.wait) << c.lasted.count();
    EXPECT_EQ(w.next_backoff, c.next) << c.lasted.count();
  }
}

TEST(RelayClient, ControlSocketPingsAndReconnects) {
  Logs logs;
  FakeRelay relay(kRoom, kSecret, Cert());
  std::atomic<int> readies{0};
  Running run({relay.base()}, [&](Client& c) { c.ready = [&] { ++readies; }; });
  // The second ping is sent only after the first pong was taken, so two pings show a full round of
  // the keepalive and not just an open socket.
  ASSERT_TRUE(relay.WaitFor([&] { return relay.controls == 1 && relay.pings >= 2; }));
  EXPECT_TRUE(run.client.Up());
  EXPECT_EQ(readies.load(), 1);
  {
    std::lock_guard lock(relay.mu);
    EXPECT_EQ(Header(relay.control_headers, "X-Pemberlock-Key"), relayaddr::AccessKey());
    EXPECT_EQ(Header(relay.control_headers, "X-Room-Secret"), kSecret);
  }
  EXPECT_TRUE(logs.Has("relay: reachable from anywhere through " + relay.base() + " (room 01234567\u2026)"));

  {  // The relay stops answering: the session ends and comes back after 1 s.
    std::lock_guard lock(relay.mu);
    // The relay still reads and counts pings but writes nothing back, so the session ends through
    // the pong limit and not through a closed connection.
    relay.answer_pings = false;
  }
  ASSERT_TRUE(logs.WaitFor("relay: no pong"));
  ASSERT_TRUE(logs.WaitFor("relay: control socket down ("));
  bool again = false;
  // This session lasted far less than 60 s, so the wait is the back-off Run begins with, 1 s.
  for (const auto& l : logs.lines()) again |= l.find("); again in 1s") != std::string::npos;
  EXPECT_TRUE(again);
  {
    std::lock_guard lock(relay.mu);
    relay.answer_pings = true;
  }
  ASSERT_TRUE(relay.WaitFor([&] { return relay.controls == 2; }));
  // ready runs on a task of its own, so it may lag behind the moment the relay counts the second
  // control socket.
  base::Eventually([&] { return readies.load() >= 2; }, std::chrono::seconds(1));
  EXPECT_EQ(readies.load(), 2);
  // Neither the access key nor the room secret may appear in a log line, whether from connecting,
  // failing or connecting again.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(relayaddr::AccessKey()), std::string::npos) << l;
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
}

TEST(RelayClient, BasesTriedInTurn) {
  Logs logs;
  FakeRelay relay(kRoom, kSecret, Cert());
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port; once the acceptor is closed, nothing listens there
  // and a dial to it fails.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string dead = "https://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  Running run({dead, relay.base()});
  ASSERT_TRUE(relay.WaitFor([&] { return relay.controls == 1; }));
  base::Eventually([&] { return run.client.Up(); }, std::chrono::seconds(1));
  // The dead base was listed first, so finding the live one in front shows that the list remembers
  // which base worked and will try it first next time.
  EXPECT_EQ(run.client.relay->Order().front(), relay.base());
  EXPECT_TRUE(logs.Has("relay: 127.0.0.1:" + dead.substr(dead.rfind(':') + 1) + " unreachable ("));
}

// Relays that can't be reached are tried on and on, and the way to run without them is said once.
TEST(RelayClient, UnreachableRelaysAreTriedOnAndTheWayWithoutThemSaidOnce) {
  Logs logs;
  // Two ports that were free a moment ago, and nobody listens on.
  boost::asio::io_context io;
  // Both acceptors are open at the same time, so the two ports differ; they are closed before the
  // client starts to dial.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
      b(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::vector<std::string> dead = {"https://127.0.0.1:" + std::to_string(a.local_endpoint().port()),
                                         "https://127.0.0.1:" + std::to_string(b.local_endpoint().port())};
  a.close();
  b.close();
  Running run(dead);
  const std::string said = "relay: no relay answers (127.0.0.1:" + dead[0].substr(dead[0].rfind(':') + 1) +
                           ", 127.0.0.1:" + dead[1].substr(dead[1].rfind(':') + 1) +
                           "): Quillmere keeps trying; -relay \"\" runs it without the relay";
  // The second try comes after the first wait of 1 s.
  ASSERT_TRUE(base::Eventually(
      [&] {
        // Each failed session logs one such line, so two of them mean that a second try was made
        // after the first wait.
        size_t down = 0;
        for (const auto& l : logs.lines()) down += l.find("relay: control socket down (") != std::string::npos;
        return down >= 2;
      },
      std::chrono::seconds(10)));
  size_t told = 0;
  for (const auto& l : logs.lines()) told += l.find(said) != std::string::npos;
  // Two sessions have failed by now, so a count of one shows that the notice was held back the
  // second time.
  EXPECT_EQ(told, 1u) << said;
}

TEST(RelayClient, RefusalEndsTheTry) {
  Logs logs;
  // This relay knows another secret, so it answers the host's handshake with 403.
  FakeRelay wrong(kRoom, "not the secret", Cert());
  FakeRelay right(kRoom, kSecret, Cert());
  Running run({wrong.base(), right.base()});
  ASSERT_TRUE(logs.WaitFor("relay: control socket down (websocket handshake: 403 Forbidden); again in 1s"));
  std::lock_guard lock(right.mu);
  // A 403 is an answer, unlike a dead port, so the list does not move on to the next base even
  // though that one would have accepted the host.
  EXPECT_EQ(right.controls, 0);
}

TEST(RelayClient, ControlMessages) {
  Logs logs;
  FakeRelay relay(kRoom, kSecret, Cert());
  std::mutex mu;
  std::vector<std::string> offered;
  Running run({relay.base()}, [&](Client& c) {
    c.message = [&](const std::string& text) {
      std::lock_guard lock(mu);
      offered.push_back(text);
      return text == "taken";
    };
    c.serve = [](std::unique_ptr<Socket> s, const std::string&) { (void)s->Close(); };
  });
  EXPECT_EQ(run.client.Send(base::Json{{"a", 1}}).error().message(), "not connected to the relay");
  ASSERT_TRUE(relay.WaitFor([&] { return relay.controls == 1; }));
  // The relay counts the socket when its own handler starts, which can be shortly before the
  // client has stored it in conn_; Send needs the latter.
  base::Eventually([&] { return run.client.Up(); }, std::chrono::seconds(1));
  ASSERT_TRUE(run.client.Up());
  ASSERT_TRUE(run.client.Send(base::Json{{"kind", "note"}, {"n", 1}}));
  ASSERT_TRUE(relay.WaitFor([&] { return !relay.control_texts.empty(); }));
  {
    std::lock_guard lock(relay.mu);
    EXPECT_EQ(relay.control_texts.front(), "{\"kind\":\"note\",\"n\":1}");
  }
  const std::string id = "0123456789abcdef0123456789abcdef";
  // None of these may open a data socket: an id of 31 digits, one of 33, one in uppercase, a text
  // that message takes, a near miss of the keepalive's pong, and a text that does not parse. The
  // session has to survive them all, since the valid request below goes over the same control
  // socket.
  for (const std::string& bad : {"{\"open\":\"" + id.substr(1) + "\"}", "{\"open\":\"" + id + "0\"}",
                                 std::string("{\"open\":\"0123456789ABCDEF0123456789ABCDEF\"}"),
                                 std::string("taken"), std::string("pong\n"), std::string("not json")}) {
    ASSERT_TRUE(relay.PushControl(bad));
  }
  ASSERT_TRUE(relay.PushControl("{\"open\":\"" + id + "\"}"));
  ASSERT_TRUE(relay.WaitFor([&] { return relay.data_sockets == 1; }));
  {
    std::lock_guard lock(relay.mu);
    EXPECT_EQ(Header(relay.data_headers, "X-Room-Secret"), kSecret);
    // From here the fake relay answers 403 to data sockets only; the control socket stays up, so
    // the next open request still arrives.
    relay.refuse_data = true;
  }
  ASSERT_TRUE(relay.PushControl("{\"open\":\"ffffffffffffffffffffffffffffffff\"}"));
  ASSERT_TRUE(logs.WaitFor("relay: data socket: websocket handshake: 403 Forbidden"));
  {
    std::lock_guard lock(mu);
    // The six texts above and the two valid open requests make 8. The keepalive's own pongs are
    // taken out before message and so do not count.
    EXPECT_EQ(offered.size(), 8u);  // every text is offered first, open requests too
    EXPECT_NE(std::find(offered.begin(), offered.end(), "pong\n"), offered.end());
  }
  // A line about a lost control socket would show up here, so this also proves that no bad text
  // ended the session.
  for (const auto& l : logs.lines()) {
    EXPECT_TRUE(l.rfind("relay: reachable", 0) == 0 || l.rfind("relay: data socket:", 0) == 0) << l;
  }
}

TEST(RelaySocket, CloseEndsAPendingRead) {
  FakeRelay relay(kRoom, kSecret, Cert());
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> read_end;
  base::Duration close_took{};
  Running run({relay.base()}, [&](Client& c) {
    c.serve = [&](std::unique_ptr<Socket> s, const std::string&) {
      std::thread reader([&] {
        auto r = s->ReadFrame();
        std::lock_guard lock(mu);
        read_end = r ? base::Status() : base::Status(base::Fail(r.error()));
        cv.notify_all();
      });
      // Gives the reader time to be waiting inside ReadFrame, so that Close meets a pending read
      // and not one that has yet to begin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto began = base::Clock::now();
      EXPECT_TRUE(s->Close());
      EXPECT_TRUE(s->Close());  // twice is harmless
      reader.join();
      std::lock_guard lock(mu);
      // Written after the join, so once the test sees a time above zero, read_end has been set as
      // well. The time covers both closes and the end of the read.
      close_took = base::Clock::now() - began;
      cv.notify_all();
    };
  });
  ASSERT_TRUE(relay.WaitFor([&] { return relay.controls == 1; }));
  base::Eventually([&] { return run.client.Up(); }, std::chrono::seconds(1));
  // No phone waits under this id, so the fake relay holds the socket open and sends no frame; only
  // Close can end the read.
  ASSERT_TRUE(relay.PushControl("{\"open\":\"00000000000000000000000000000000\"}"));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return close_took > base::Duration(0); }));
  ASSERT_TRUE(read_end);
  EXPECT_FALSE(*read_end);
  EXPECT_LT(close_took, std::chrono::seconds(2));
}

TEST(RelaySocket, ReadDeadlineAndNotes) {
  FakeRelay relay(kRoom, kSecret, Cert());
  {
    std::lock_guard lock(relay.mu);
    // The values go yes, ignored, no, yes, ignored. The third note clears the flag, so a true at
    // the end can come only from the fourth.
    relay.host_notes = {"{\"relay\":{\"p2p\":1}}", "{\"relay\":{\"p2p\":\"1\"}}", "{\"relay\":{\"p2p\":2}}",
                        "{\"relay\":{\"p2p\":1}}", "not json"};
  }
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> failure;
  bool p2p = false;
  Running run({relay.base()}, [&](Client& c) {
    c.serve = [&](std::unique_ptr<Socket> s, const std::string&) {
      (void)s->SetReadDeadline(base::Clock::now() + std::chrono::milliseconds(200));
      // Notes are taken inside ReadFrame and are not returned as frames, so with five notes and no
      // data the read runs into its 200 ms deadline.
      auto r = s->ReadFrame();
      std::lock_guard lock(mu);
      failure = r ? base::Error("read a frame") : r.error();
      p2p = s->P2P();
      cv.notify_all();
    };
  });
  ASSERT_TRUE(relay.WaitFor([&] { return relay.controls == 1; }));
  base::Eventually([&] { return run.client.Up(); }, std::chrono::seconds(1));
  ASSERT_TRUE(relay.PushControl("{\"open\":\"00000000000000000000000000000001\"}"));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return failure.has_value(); }));
  EXPECT_TRUE(failure->Is(base::ErrTimeout())) << failure->message();
  EXPECT_TRUE(p2p);  // the last note said 1 (a string "1" is no note; 2 means no)
}

// Without a task waiting: notes are taken on the way, a silence past the
// limit ends the read, and a socket whose lifetime ends is dropped under a
// pending read. A write that is taken reports so.
TEST(RelaySocket, AsynchronousReadsAndWrites) {
  FakeRelay relay(kRoom, kSecret, Cert());
  {
    std::lock_guard lock(relay.mu);
    relay.host_notes = {"{\"relay\":{\"p2p\":1}}"};
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Socket>> sockets;
  std::vector<base::Error> failures;
  std::optional<base::Status> written;
  int writes = 0;
  Running run({relay.base()}, [&](Client& c) {
    c.serve = [&](std::unique_ptr<Socket> s, const std::string&) {
      wire::Async* io = s->AsAsync();
      ASSERT_NE(io, nullptr);
      // Settled before any operation starts, because it chooses the read limit below and decides
      // which write is recorded.
      const bool first = [&] {
        std::lock_guard lock(mu);
        return sockets.empty();
      }();
      // The callback can run after serve has returned, so first is captured by value; what it
      // captures by reference belongs to the test and lives longer.
      io->WriteFrameAsync(base::Bytes{1, 2, 3}, [&, first](base::Status st) {
        std::lock_guard lock(mu);
        if (first) written = st;
        ++writes;
        cv.notify_all();
      });
      // The first socket's read has a limit; the second waits until its lifetime ends.
      io->ReadFrameAsync(first ? std::chrono::milliseconds(200) : base::Duration::zero(),
                         [&](base::Result<base::Bytes> r) {
                           std::lock_guard lock(mu);
                           failures.push_back(r ? base::Error("read a frame") : r.error());
                           cv.notify_all();
                         });
      std::lock_guard lock(mu);
      // serve returns while the read is still pending, so the test takes over the socket to keep
      // it alive.
      sockets.push_back(std::move(s));
    };
  });
  ASSERT_TRUE(relay.WaitFor([&] { return relay.controls == 1; }));
  ASSERT_TRUE(base::Eventually([&] { return run.client.Up(); }));
  ASSERT_TRUE(relay.PushControl("{\"open\":\"00000000000000000000000000000002\"}"));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return failures.size() == 1 && written; }));
  EXPECT_TRUE(failures[0].Is(base::ErrTimeout())) << failures[0].message();
  EXPECT_TRUE(sockets[0]->P2P());
  EXPECT_TRUE(*written);
  // serve and both callbacks take mu, so the test lets go of it while it sets off the second
  // socket.
  lock.unlock();
  ASSERT_TRUE(relay.PushControl("{\"open\":\"00000000000000000000000000000003\"}"));
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return sockets.size() == 2; }));
  lock.unlock();
  // The second read has no time limit and no frame is coming, so only the end of the context given
  // to Run can finish it. That is why ErrClosed is expected below and not a timeout.
  run.stop.Cancel();
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return failures.size() == 2 && writes == 2; }));
  EXPECT_TRUE(failures[1].Is(base::ErrClosed())) << failures[1].message();
}

TEST(RelayClient, PlainBaseRefusedForTheSecret) {
  Logs logs;
  // The name is never looked up or dialled: the refusal comes first, and it still has to count as
  // unreachable.
  auto st = OpenOnBase(base::Context::Background(), *TestWeb(), "http://relay.example", "/v1/host/x", {}, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(relayaddr::IsUnreachable(st.error()));
  EXPECT_TRUE(logs.Has("relay: http://relay.example is not encrypted: the room secret goes only over https"));

  // Loopback stays open to plain ws.
  web::testing::FakeServer plain(web::testing::FakeServer::Handlers{nullptr, nullptr,
                                                                    [](const web::testing::Request&, web::WebSocket&) {}},
                                 false);
  auto ws = OpenOnBase(base::Context::Background(), *TestWeb(), plain.base(), "/", {}, true);
  EXPECT_TRUE(ws) << ws.error().message();
}

// The host's side of a mode-1 pairing, then every record opened and sent
// back sealed the other way.
base::Status HostLink(wire::Framer& f, const std::string& code) {
  // Handshake frames are small, so the peer is held to 256 bytes until it has proved that it knows
  // the code.
  f.SetMaxFrame(256);
  auto hello_frame = wire::ReadWithin(f, std::chrono::seconds(5));
  if (!hello_frame) return base::Fail(hello_frame.error());
  auto hello = wire::ParseClientHello(*hello_frame);
  if (!hello) return base::Fail(hello.error());
  // Both sides derive this key from the code alone; with a different code the phone's proof would
  // not match further down.
  const wire::Key32 psk = wire::CodePSK(code);
  const wire::DeviceId host_id{7};
  auto agreed = wire::AgreeWith(*hello, host_id, psk, {});
  if (!agreed) return base::Fail(agreed.error());
  if (auto st = f.WriteFrame(agreed->server_hello); !st) return st;
  // The order matters: the phone needs the server's hello to derive its keys before it can check
  // this proof and answer with its own.
  if (auto st = f.WriteFrame(agreed->keys.server_finished); !st) return st;
  auto proof = wire::ReadWithin(f, std::chrono::seconds(5));
  if (!proof) return base::Fail(proof.error());
  if (!wire::ProofsEqual(*proof, agreed->keys.client_finished)) return base::Fail("authentication failed");
  // The handshake's limit has to go before the records start, as the test sends one of 100000
  // bytes.
  f.SetMaxFrame(0);
  // Each direction has its own key and its own Record: the host opens with c2s and seals with s2c,
  // and the phone does the reverse.
  wire::Record in(agreed->keys.c2s), out(agreed->keys.s2c);
  while (true) {
    auto frame = wire::ReadWithin(f, std::chrono::seconds(5));
    // The phone closing the link is the normal end of this loop, so a failed read counts as
    // success here, while a record that does not open is reported.
    if (!frame) return base::Ok();
    auto opened = in.Open(std::move(*frame));
    if (!opened) return base::Fail(opened.error());
    auto sealed = out.Seal(opened->kind, opened->payload());
    if (auto st = f.WriteFrame(sealed); !st) return st;
  }
}

TEST(RelayDial, PhoneLinksThroughTheRelay) {
  FakeRelay relay(kRoom, kSecret, Cert());
  {
    std::lock_guard lock(relay.mu);
    // Dial has to skip the binary frame and take the note, both of which arrive before readiness.
    relay.before_ready = {{false, "lost binary"}, {true, "{\"relay\":{\"p2p\":1}}"}};
    // The host hears 1 and then 0 and ends at no, while the phone heard only 1: each side keeps
    // its own flag.
    relay.host_notes = {"{\"relay\":{\"p2p\":1}}", "{\"relay\":{\"p2p\":0}}", "not json"};
  }
  std::mutex mu;
  std::string name;
  base::Status served = base::Fail("not served");
  bool host_p2p = true;
  Running run({relay.base()}, [&](Client& c) {
    c.serve = [&](std::unique_ptr<Socket> s, const std::string& n) {
      auto st = HostLink(*s, "ABCD2345");
      std::lock_guard lock(mu);
      name = n;
      served = st;
      host_p2p = s->P2P();
    };
  });
  ASSERT_TRUE(relay.WaitFor([&] { return relay.controls == 1; }));

  auto dial_limit = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  const std::string url = "wss://127.0.0.1:" + std::to_string(relay.port()) + "/v1/phone/" + kRoom;
  // The URL's base is not on the list given here, so Dial has to use the URL's own base and leave
  // the list aside.
  auto phone = Dial(dial_limit, relayaddr::New({"https://elsewhere.example"}), url, TestWeb().get());
  dial_limit.Cancel();  // the link outlives the dial's limit
  ASSERT_TRUE(phone) << phone.error().message();
  EXPECT_TRUE((*phone)->P2P());
  {
    std::lock_guard lock(relay.mu);
    EXPECT_EQ(Header(relay.phone_headers, "X-Pemberlock-Key"), relayaddr::AccessKey());
    EXPECT_EQ(Header(relay.phone_headers, "X-Room-Secret"), "");
  }

  const wire::DeviceId device{1, 2, 3};
  auto client = wire::ClientHandshake::WithCode(device, "ABCD2345");
  ASSERT_TRUE(client);
  auto keys = wire::Handshake(**phone, *client);
  ASSERT_TRUE(keys) << keys.error().message();
  wire::Record out(keys->c2s), in(keys->s2c);
  // A short payload, one far above the handshake's 256 bytes, and an empty one, sent in turn
  // through the same pair of Records.
  for (const std::string& payload : {std::string("first"), std::string(100000, 'x'), std::string()}) {
    auto sealed = out.Seal(0x42, base::AsBytes(payload));
    ASSERT_TRUE((*phone)->WriteFrame(sealed));
    auto back = (*phone)->ReadFrame();
    ASSERT_TRUE(back) << back.error().message();
    auto opened = in.Open(std::move(*back));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, 0x42);
    EXPECT_EQ(base::AsText(opened->payload()), payload);
  }
  ASSERT_TRUE((*phone)->Close());
  ASSERT_TRUE(relay.WaitFor([&] {
    std::lock_guard lock(mu);
    // name, served and host_p2p are written together under mu after HostLink returns, so a name
    // that is set means the other two are final.
    return !name.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(name.substr(0, 6), "relay:");
  // "relay:" has 6 characters and the start of the id adds 8.
  EXPECT_EQ(name.size(), 14u);
  EXPECT_TRUE(served) << served.error().message();
  EXPECT_FALSE(host_p2p);
}

TEST(RelayDial, Readiness) {
  FakeRelay relay(kRoom, kSecret, Cert());
  Running run({relay.base()}, [](Client& c) {
    // The usual keepalive: the control socket must stay up however slowly this runs.
    c.timing = {};
    c.serve = [](std::unique_ptr<Socket> s, const std::string&) { (void)wire::ReadWithin(*s, std::chrono::seconds(5)); };
  });
  ASSERT_TRUE(relay.WaitFor([&] { return relay.controls == 1; }));
  const std::string url = relayaddr::WS(relay.base()) + "/v1/phone/" + kRoom;
  // The relay closes the phone's socket right after the text: a dial that
  // did not take it as readiness reads that close instead. The deadline
  // only guards against a hang.
  {
    std::lock_guard lock(relay.mu);
    relay.close_after_ready = 4000;
  }
  // Dial strips spaces and then looks for the pair anywhere in the text: a space around the colon
  // or a further field does no harm, while a tab or a newline breaks the match.
  struct Case {
    std::string text;
    bool ready;
  } cases[] = {
      {"{\"ready\" : true}", true},
      {"{\"ready\":true,\"p2p\":0}", true},
      {"{\"ready\":\ttrue}", false},
      {"{\"ready\":\ntrue}", false},
      {"{\"ready\":false}", false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(relay.mu);
      relay.ready_text = c.text;
    }
    auto phone = Dial(base::Context::Background().WithTimeout(std::chrono::seconds(60)),
                      relayaddr::New({relay.base()}), url, TestWeb().get());
    EXPECT_EQ(bool(phone), c.ready) << c.text;
    if (!phone) {
      // The relay's close follows the text directly, so a dial that went on reading reports that
      // close and its reason.
      EXPECT_EQ(phone.error().message(), "relay: after ready") << c.text;
    }
  }

  // No readiness at all: the dial waits for it until its context ends.
  int readies = 0;
  {
    std::lock_guard lock(relay.mu);
    relay.ready_text = "{\"ready\":false}";
    relay.close_after_ready = 0;
    // Taken under the same lock that sets the new text. The earlier dials are over, so a higher
    // count can come only from the dial started below.
    readies = relay.readies;
  }
  const base::Context ctx = base::Context::Background().Child();
  auto waiting = std::async(std::launch::async, [&] {
    return Dial(ctx, relayaddr::New({relay.base()}), url, TestWeb().get());
  });
  // Waits until the relay has sent its text, so that the cancel meets Dial reading for readiness
  // and not still connecting.
  EXPECT_TRUE(relay.WaitFor([&] { return relay.readies > readies; }, std::chrono::seconds(60)));
  ctx.Cancel();
  auto phone = waiting.get();
  ASSERT_FALSE(phone);
  EXPECT_TRUE(phone.error().Is(base::ErrCanceled())) << phone.error().message();
}

TEST(RelayDial, ClosedByTheRelay) {
  // With no control socket the fake relay cannot ask for a data socket, so it closes the phone's
  // socket with offline_code and offline_reason.
  FakeRelay relay(kRoom, kSecret, Cert());  // no host is up
  struct Case {
    uint16_t code;
    std::string reason, error;
  } cases[] = {
      {4404, "host offline", "relay: host offline"},
      {4321, "", "relay closed the link (4321)"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(relay.mu);
      relay.offline_code = c.code;
      relay.offline_reason = c.reason;
    }
    auto phone = Dial(base::Context::Background(), relayaddr::New({relay.base()}),
                      relayaddr::WS(relay.base()) + "/v1/phone/" + kRoom, TestWeb().get());
    ASSERT_FALSE(phone);
    EXPECT_EQ(phone.error().message(), c.error);
  }
  // A base that cannot be reached: unreachable, as is.
  auto none = Dial(base::Context::Background(), nullptr, "wss://127.0.0.1:1/v1/phone/x", TestWeb().get());
  // With a null list the URL's own base is dialled. The failure comes before any socket is open,
  // so it does not pass through Closed.
  ASSERT_FALSE(none);
  EXPECT_TRUE(relayaddr::IsUnreachable(none.error()));
}

}  // namespace
}  // namespace quillmere::relay
