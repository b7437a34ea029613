/*
 * Tests how a phone's away setting gets to the service through Feature, and how Checks reports a
 * link's client as a watching device. The service is real, its mail sender has stub hooks, and
 * peers and clients are fakes with a fixed device. What the service took is seen only through what
 * it then wants: recaps, or further checks.
 */
#include "agents/away/feature.h"

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/protocol/kinds.h"

namespace quillmere::agents::away {
namespace {

const std::string kPhone = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kMac = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class FakePeer : public host::Peer {
 public:
  FakePeer(std::string device, std::string client) : device_(std::move(device)), client_(std::move(client)) {}
  base::Status Send(uint8_t, std::initializer_list<std::span<const uint8_t>>) override { return base::Ok(); }
  std::string DeviceId() const override { return device_; }
  std::string Who() const override { return "peer"; }
  std::string Name() const override { return ""; }
  std::string DeviceName() const override { return ""; }
  std::string ClientKind() const override { return client_; }
  bool Ended() const override { return false; }

 private:
  std::string device_, client_;
};

struct LinkClient : agents::sessions::Client {
  explicit LinkClient(std::string d) : device(std::move(d)) {}
  void SendAgentSessions(const std::string&) override {}
  void SendAgentResult(const std::string&) override {}
  std::string Device() const override { return device; }
  std::string device;
};

// The sender finds a relay, and a 32-byte key for whatever device it asks about, and forward drops
// the note, so the service runs without a network.
std::shared_ptr<Service> Made() {
  auto mail = std::make_unique<mailbox::Sender>();
  mail->relay = []() -> std::optional<mailbox::Relay> { return mailbox::Relay{}; };
  mail->device_key = [](const std::string&) -> std::optional<base::Bytes> { return base::Bytes(32, 1); };
  mail->forward = [](mailbox::Note) {};
  return std::make_shared<Service>("", "Desk", std::move(mail));
}

TEST(AwayFeature, OnlyAPhonesSettingReachesTheService) {
  const std::string all = R"({"v":1,"agents":"all"})";
  struct Case {
    const char* name;
    std::string device, client;
    uint8_t kind;
    bool taken, heard;
  };
  // Taken means that the record stops at the feature, heard that the service got it. The viewer
  // has the phone's device id and is turned away by its client kind; the third case names no
  // client kind and is turned away by is_phone.
  const std::vector<Case> cases = {
      {"a phone", kPhone, "", protocol::kAwaySetting, true, true},
      {"a computer's viewer", kPhone, "mac", protocol::kAwaySetting, true, false},
      {"a device paired as a computer", kMac, "", protocol::kAwaySetting, true, false},
      {"another record", kPhone, "", protocol::kAgentWatch, false, false},
  };
  for (const auto& c : cases) {
    auto service = Made();
    Feature feature(service, [](const std::string& d) { return d == kPhone; });
    auto peer = std::make_shared<FakePeer>(c.device, c.client);
    EXPECT_EQ(feature.Received(peer, c.kind, base::AsBytes(all)), c.taken) << c.name;
    EXPECT_EQ(service->RecapsWanted(base::Time(std::chrono::system_clock::now().time_since_epoch())), c.heard)
        << c.name;
  }
  // The null is_phone is not called, as Received returns before it when there is no service.
  Feature none(nullptr, nullptr);
  EXPECT_TRUE(none.Received(std::make_shared<FakePeer>(kPhone, ""), protocol::kAwaySetting, base::AsBytes(all)));
  EXPECT_TRUE(none.Caps().empty());
  EXPECT_EQ(Feature(Made(), nullptr).Caps(), std::vector<std::string>{"awayAlerts"});
}

TEST(AwayFeature, OnlyALinksClientCountsAsWatching) {
  auto service = Made();
  const auto now = base::Time(std::chrono::system_clock::now().time_since_epoch());
  service->Said(kPhone, base::AsBytes(std::string(R"({"v":1,"agents":"needs"})")));
  Checks checks(service);
  EXPECT_TRUE(checks.Wanted(now));
  checks.Watches(std::make_shared<LinkClient>(""), true);  // not a link
  EXPECT_TRUE(checks.Wanted(now));
  // Checks hands the service the raw pointer, so this variable keeps the client alive until it has
  // stopped watching.
  auto link = std::make_shared<LinkClient>(kPhone);
  checks.Watches(link, true);
  // The only phone with a setting is now watching the list itself, so no checks are wanted for it
  // until it stops.
  EXPECT_FALSE(checks.Wanted(now));
  checks.Watches(link, false);
  EXPECT_TRUE(checks.Wanted(now));
}

}  // namespace
}  // namespace quillmere::agents::away
