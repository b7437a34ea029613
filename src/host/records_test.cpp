/*
 * Compares the payload builders' output with exact text or bytes, so a change in key order,
 * escaping or optional keys fails here. It also checks which peer addresses FromHere takes as this
 * computer's own.
 */
#include "host/records.h"

#include "host/host.h"

#include <gtest/gtest.h>

#include "core/netif/netif.h"

namespace quillmere::host {
namespace {

TEST(Records, HelloHasSortedKeysAndOnlyPresentOptionals) {
  Config cfg;
  cfg.name = "Studio <PC>";
  cfg.model = "";
  cfg.version = "1.108.0";
  cfg.build = 145;
  cfg.os = "windows";
  cfg.os_version = "11";
  // The empty "in use" text, the missing relay and the unset desktop leave their keys out, while
  // the empty model is still written.
  EXPECT_EQ(HelloPayload(cfg, "00ff", {"files"}, "", std::nullopt),
            R"({"build":145,"caps":["files"],"hostId":"00ff","model":"","name":"Studio \u003cPC\u003e",)"
            R"("os":"windows","osVersion":"11","version":"1.108.0"})");
  // With no system named, the expected text has "linux", and that in turn brings in the "gnome"
  // desktop.
  cfg.os = "";
  cfg.os_version = "12";
  const auto relay = PhoneRelay({"https://relay.example/base", "https://b"}, "r00m");
  EXPECT_EQ(HelloPayload(cfg, "00ff", {}, "Kitchen phone", relay),
            R"({"build":145,"caps":[],"desktop":"gnome","hostId":"00ff","inUse":"Kitchen phone","model":"",)"
            R"("name":"Studio \u003cPC\u003e","os":"linux","osVersion":"12","relay":{"room":"r00m",)"
            R"("url":"wss://relay.example/base/v1/phone/r00m"},"version":"1.108.0"})");
  EXPECT_EQ(PhoneRelay({"http://127.0.0.1:9"}, "x")->url, "ws://127.0.0.1:9/v1/phone/x");
  // A base without a scheme gets the path added and nothing replaced.
  EXPECT_EQ(PhoneRelay({"relay.example"}, "x")->url, "relay.example/v1/phone/x");
  EXPECT_FALSE(PhoneRelay({}, "x"));
}

TEST(Records, PairedIsTheKeyThenJson) {
  const base::Bytes key(32, 0xab);
  const base::Bytes p = PairedPayload(key, "00ff", "PC", std::nullopt);
  // Stops the test before the iterators below would step past the end of a short payload.
  ASSERT_GT(p.size(), 32u);
  EXPECT_EQ(base::Bytes(p.begin(), p.begin() + 32), key);
  EXPECT_EQ(std::string(p.begin() + 32, p.end()), R"({"hostId":"00ff","name":"PC"})");
}

TEST(Records, StatusDefaultsAndCallerKeys) {
  // The default facts have a width of 0, so displayPoints is left out, and with no message from
  // either side the key is written as null.
  EXPECT_EQ(StatusPayload(std::nullopt, base::Json::object(), {}),
            R"({"accessibility":true,"battery":null,"displayMode":"mirror","lidClosed":false,"locked":false,)"
            R"("message":null,"screenRecording":true})");
  StatusFacts waiting{1920, 1080, true, "This PC is locked.", "locked"};
  EXPECT_EQ(StatusPayload(std::nullopt, base::Json::object(), waiting),
            R"({"accessibility":true,"battery":null,"displayMode":"mirror","displayPoints":{"h":1080,"w":1920},)"
            R"("lidClosed":false,"locked":true,"message":"This PC is locked.","screenRecording":true,"why":"locked"})");
  const std::string paused = "Quillmere is paused on this computer. Resume it there.";
  // Three sources meet here. The message argument wins over both the "x" among the caller's keys
  // and the wait's text, the caller's "paused" stands instead of the wait's "locked", and the size
  // and the locked flag still come from the facts.
  EXPECT_EQ(StatusPayload(paused, base::Json{{"why", "paused"}, {"bye", paused}, {"message", "x"}}, waiting),
            R"({"accessibility":true,"battery":null,"bye":"Quillmere is paused on this computer. Resume it there.",)"
            R"("displayMode":"mirror","displayPoints":{"h":1080,"w":1920},"lidClosed":false,"locked":true,)"
            R"("message":"Quillmere is paused on this computer. Resume it there.","screenRecording":true,"why":"paused"})");
}

TEST(FromHere, LoopbackAndOwnAddressesOnly) {
  EXPECT_TRUE(FromHere("127.0.0.1"));
  EXPECT_TRUE(FromHere("::1"));
  EXPECT_TRUE(FromHere("::ffff:127.0.0.1"));
  EXPECT_TRUE(FromHere("0.0.0.0"));
  EXPECT_TRUE(FromHere("::"));
  EXPECT_TRUE(FromHere("::1%1"));  // a zone is dropped
  EXPECT_FALSE(FromHere("fe80::dead:beef:1%1"));
  // The addresses come from the machine that runs the test, so none has to be written down here.
  for (const auto& itf : netif::SystemInterfaces()) {
    for (const auto& a : itf.addrs) EXPECT_TRUE(FromHere(a)) << a;
  }
  // Text that is no address, the empty one included, doesn't count as local.
  EXPECT_FALSE(FromHere("relay"));
  EXPECT_FALSE(FromHere("203.0.113.9"));
  EXPECT_FALSE(FromHere(""));
}

TEST(Records, PongEchoesEightBytes) {
  const uint8_t ping[3] = {1, 2, 3};
  // Three bytes are too few to echo, so the first half is zeros. The uptime's bytes are all
  // different, which shows that it is written with the highest byte first.
  const base::Bytes pong = PongPayload(ping, 0x0102030405060708ull);
  EXPECT_EQ(pong, (base::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The ninth byte is there to show that the echo stops after eight.
  const uint8_t full[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  const base::Bytes echoed = PongPayload(full, 0);
  EXPECT_EQ(base::Bytes(echoed.begin(), echoed.begin() + 8), base::Bytes(full, full + 8));
}

}  // namespace
}  // namespace quillmere::host
