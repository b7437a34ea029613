// A phone that reaches the host through the relay: the relay client hands
// each data socket to the host as a relayed link.

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/screen/fake_screen.h"
#include "net/relay/client.h"
#include "net/relay/dial.h"
#include "net/relay/fake_relay_test.h"
#include "net/wire/client.h"
#include "net/wire/record.h"

namespace quillmere::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the host, the relay client and a fake relay in one process, then plays the phone by hand:
// dial, handshake with the pairing code, read PAIRED and HELLO, and exchange a ping.
TEST(RelayedLink, APhonePairsThroughTheRelay) {
  host::DataFolder data;
  ASSERT_TRUE(data.OpenData("qm-host-relay"));
  ASSERT_TRUE(data.store().OpenPairing(15min));

  const auto cert = web::testing::TestCert::Make();
  const auto web = std::make_shared<web::Client>(web::testing::TestOptions(cert));
  // The fake relay and the relay client below get the same room and secret from the store.
  relay::testing::FakeRelay fake(data.store().Room(), data.store().RelaySecret(), cert);

  Config cfg;
  cfg.name = "Far PC";
  cfg.relay = {fake.base()};
  auto host = Host::NewOn(data.store(), std::make_shared<screen::FakeScreen>(), cfg);

  relay::Client client;
  client.relay = relayaddr::New({fake.base()});
  client.room = data.store().Room();
  client.secret = data.store().RelaySecret();
  client.web = web;
  // Each data socket goes straight to the host. The lambda holds host by reference, so the host
  // has to stay alive until the client's thread has ended.
  client.serve = [&](std::unique_ptr<relay::Socket> socket, const std::string& name) {
    host->Adopt(std::move(socket), name, true);
  };
  base::Context stop = base::Context::Background().Child();
  std::thread running([&] { client.Run(stop); });
  // The phone dials after the client's control connection is up, as the relay needs it to announce
  // a phone to the host.
  ASSERT_TRUE(fake.WaitFor([&] { return fake.controls == 1; }));

  const std::string url = "wss://127.0.0.1:" + std::to_string(fake.port()) + "/v1/phone/" + data.store().Room();
  auto phone = relay::Dial(base::Context::Background().WithTimeout(10s), nullptr, url, web.get());
  ASSERT_TRUE(phone) << phone.error().message();
  wire::DeviceId id{};
  id.fill(0x33);
  auto hs = wire::ClientHandshake::WithCPace(id, data.store().Code());
  ASSERT_TRUE(hs);
  auto keys = wire::Handshake(**phone, *hs);
  ASSERT_TRUE(keys) << keys.error().message();
  // The directions are the phone's: it opens what the server sends and seals what the client
  // sends.
  wire::Record rx(keys->s2c), tx(keys->c2s);
  // PAIRED comes before HELLO. Both are read from the link in that order, so the next frame can be
  // the answer to the ping.
  auto paired = (*phone)->ReadFrame();
  ASSERT_TRUE(paired);
  EXPECT_EQ(rx.Open(std::move(*paired))->kind, protocol::kPaired);
  auto hello = (*phone)->ReadFrame();
  ASSERT_TRUE(hello);
  auto opened = rx.Open(std::move(*hello));
  ASSERT_TRUE(opened);
  const auto j = base::ParseJson(base::AsText(opened->payload())).value();
  EXPECT_EQ(j["relay"]["room"], data.store().Room());
  EXPECT_EQ(j["relay"]["url"], "wss://127.0.0.1:" + std::to_string(fake.port()) + "/v1/phone/" + data.store().Room());
  // The device id used in the handshake is now in the host's store.
  EXPECT_TRUE(data.store().Device(id));

  ASSERT_TRUE((*phone)->WriteFrame(tx.Seal(protocol::kPing, base::AsBytes("abcdefgh"))));
  auto pong = (*phone)->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(rx.Open(std::move(*pong))->kind, protocol::kPong);

  (void)(*phone)->Close();
  // Cancelling lets Run return, and the thread is joined before the host that its callback uses is
  // destroyed.
  stop.Cancel();
  host->Close();
  running.join();
  host.reset();
}

}  // namespace
}  // namespace quillmere::host
