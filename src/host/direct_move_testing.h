#pragma once
// A phone that reaches the host through the fake relay and moves its link
// onto a direct path between two homes behind NAT, while the host streams a
// 60 fps picture to it. For the end-to-end test and the move benchmark:
// every frame is numbered, and the phone checks that none is lost, repeated
// or reordered across the move.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"
#include "net/direct/netns_testing.h"
#include "net/direct/path.h"
#include "net/relay/client.h"
#include "net/relay/dial.h"
#include "net/relay/fake_relay_test.h"

namespace quillmere::host::testing {

using direct::testing::Nat;
using direct::testing::Net;

inline direct::Options PathIn(Net& net, int home, direct::Role role) {
  direct::Options o;
  o.role = role;
  o.conn = direct::testing::InNamespace(net.Home(home), [] { return direct::UdpSocket::Open(false); }).value();
  o.local_addrs = std::vector{net.HomeAddr(home)};
  o.stun = std::vector<std::string>{std::string(Net::kPublic) + ":3478", std::string(Net::kPublic) + ":3479"};
  return o;
}

inline std::shared_ptr<DirectPath> Wrap(std::unique_ptr<direct::Path> p) {
  return std::make_shared<DirectPathOf<direct::Path>>(std::move(p));
}

class MoveScene {
 public:
  // The host in home 1, the phone in home 2.
  MoveScene(Nat host_nat, Nat phone_nat, Durations waits = {})
      : net(host_nat, phone_nat),
        dir_(temp_.path()),
        cert_(web::testing::TestCert::Make()),
        web_(std::make_shared<web::Client>(web::testing::TestOptions(cert_))) {
    if (!net.ok() || !net.StartStun(3478) || !net.StartStun(3479)) return;
    store_ = std::move(*store::Store::Open(dir_.string()));
    store_->Offer();
    wire::DeviceId id{};
    id.fill(0x44);
    id_ = id;
    key_ = base::HexDecode(store_->AddDevice(id, "Pocket").value().key).value();
    relay_.emplace(store_->Room(), store_->RelaySecret(), cert_);
    Config cfg;
    cfg.name = "Far PC";
    cfg.os_version = "12";
    cfg.relay = {relay_->base()};
    cfg.waits = waits;
    cfg.direct.read = [](std::span<const uint8_t> d) -> base::Status {
      auto parsed = direct::ParseDescription(d);
      if (!parsed) return base::Fail(parsed.error());
      return base::Ok();
    };
    cfg.direct.open = [this](std::function<void(std::string_view)> logf) -> base::Result<std::shared_ptr<DirectPath>> {
      auto o = PathIn(net, 1, direct::kHost);
      o.logf = std::move(logf);
      auto p = direct::Path::Open(std::move(o));
      if (!p) return base::Fail(p.error());
      return Wrap(std::move(*p));
    };
    host = Host::NewOn(*store_, screen, cfg);
    client_.relay = relayaddr::New({relay_->base()});
    client_.room = store_->Room();
    client_.secret = store_->RelaySecret();
    client_.web = web_;
    client_.serve = [this](std::unique_ptr<relay::Socket> socket, const std::string& name) {
      host->Serve(std::move(socket), name, true);
    };
    running_ = std::thread([this] { client_.Run(stop_); });
    ok_ = relay_->WaitFor([&] { return relay_->controls == 1; });
  }
  ~MoveScene() {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
    if (phone) (void)phone->framer->Close();
    stop_.Cancel();
    if (host) host->Close();
    if (running_.joinable()) running_.join();
    phone.reset();
    host.reset();
    relay_.reset();
    store_.reset();
  }
  bool ok() const { return ok_; }

  // The phone links through the relay as the known device.
  bool Link() {
    const std::string url = "wss://127.0.0.1:" + std::to_string(relay_->port()) + "/v1/phone/" + store_->Room();
    auto socket = relay::Dial(base::Context::Background().WithTimeout(std::chrono::seconds(10)), nullptr, url, web_.get());
    if (!socket) return false;
    phone = std::make_unique<Phone>(std::move(*socket));
    auto hs = wire::ClientHandshake::KnownDevice(id_, key_);
    return hs && phone->Link(*hs) && phone->NextOf(protocol::kHello);
  }

  // The phone watches; frames go into the picture at 60 a second.
  void Watch() {
    phone->Send(protocol::kClientInfo, R"({"name":"Pocket"})");
    feeder_ = std::thread([this] {
      auto next = base::Clock::now();
      while (feeding_) {
        if (auto s = screen->LastSession()) {
          if (auto enc = s->Encoder(); enc && !enc->Stopped()) {
            video::Frame f;
            f.key = first_;
            first_ = false;
            f.params = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};
            f.data.assign(20000, 0x65);
            f.w = 1920;
            f.h = 1080;
            f.at = base::Clock::now();
            (void)enc->Frames().TrySend(std::move(f));
          }
        }
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
      }
    });
  }

  // What the phone saw of the picture.
  struct Seen {
    int64_t frames = 0;
    int64_t out_of_order = 0;  // a number that is not the one after the last
    base::Duration largest_gap{};
    base::Clock::time_point last{};
    int64_t next = -1;
  };
  // Acks and checks one record on the phone.
  void Take(wire::Opened& r) {
    if (r.kind != protocol::kVideoFrame || r.payload().size() < 13) return;
    const uint32_t n = base::GetU32(r.payload().data());
    const auto now = base::Clock::now();
    if (seen.next >= 0 && int64_t(n) != seen.next) ++seen.out_of_order;
    if (seen.frames > 0) seen.largest_gap = std::max(seen.largest_gap, base::Duration(now - seen.last));
    seen.last = now;
    seen.next = int64_t(n) + 1;
    ++seen.frames;
    uint8_t ack[4];
    base::PutU32(ack, n);
    phone->Send(protocol::kFrameAck, std::span<const uint8_t>(ack, 4));
  }
  // Reads records for the time, taking each; false when the link ended.
  bool Run(base::Duration d) {
    const auto until = base::Clock::now() + d;
    while (base::Clock::now() < until) {
      auto r = phone->Next(std::chrono::milliseconds(500));
      if (!r) {
        if (phone->last_error.Is(base::ErrTimeout())) continue;
        return false;
      }
      Take(*r);
    }
    return true;
  }

  // The phone's side of a move, and the time from its offer to the first record over QUIC.
  struct Moved {
    base::Status st;
    base::Duration to_first{};
    std::shared_ptr<DirectPath> path;
  };
  Moved Move() {
    Moved m;
    auto p = direct::Path::Open(PathIn(net, 2, direct::kClient));
    if (!p) {
      m.st = base::Fail(p.error());
      return m;
    }
    m.path = Wrap(std::move(*p));
    const auto offered = base::Clock::now();
    m.st = phone->MoveToDirect(m.path, std::chrono::seconds(15), [this](wire::Opened& r) { Take(r); });
    if (!m.st) return m;
    auto first = phone->Next(std::chrono::seconds(3));
    m.to_first = base::Clock::now() - offered;
    if (first) Take(*first);
    return m;
  }

  Net net;
  std::shared_ptr<screen::FakeScreen> screen = std::make_shared<screen::FakeScreen>();
  std::unique_ptr<Host> host;
  std::unique_ptr<Phone> phone;
  Seen seen;

 private:
  base::TempDir temp_{"qm-move"};
  std::filesystem::path dir_;
  web::testing::TestCert cert_;
  std::shared_ptr<web::Client> web_;
  std::unique_ptr<store::Store> store_;
  std::optional<relay::testing::FakeRelay> relay_;
  relay::Client client_;
  base::Context stop_ = base::Context::Background().Child();
  std::thread running_;
  wire::DeviceId id_{};
  base::Bytes key_;
  bool ok_ = false;
  std::atomic<bool> feeding_{true};
  std::thread feeder_;
  bool first_ = true;
};

}  // namespace quillmere::host::testing
