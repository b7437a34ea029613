#pragma once
// For tests and benchmarks: a sender with unlimited data on a simulated path
// (a drop-tail bottleneck, fixed delays, optional random and chosen losses, a
// receiver that acknowledges every packet) over the fake transport. Everything
// runs on simulated time, so a minute of path costs milliseconds.

#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "net/direct/bbr/bbr_sender.h"
#include "net/direct/bbr/fake_transport.h"

namespace quillmere::direct::bbr::testing {

struct PathConfig {
  uint64_t rate = 1'250'000;  // bottleneck, bytes per second
  Duration one_way = 20 * kMillisecond;
  ByteCount queue_limit = 100'000;  // bytes waiting at the bottleneck
  double loss = 0;                  // random loss on the way out
  ByteCount packet_size = 1200;
  uint32_t seed = 1;
};

class PathSim {
 public:
  static constexpr Time kStart = 3600 * kSecond;

  explicit PathSim(PathConfig config, NewCongestionController factory = New)
      : config_(config), transport_(std::move(factory)), random_(config.seed) {}

  FakeTransport& transport() { return transport_; }
  BbrSender* sender() const { return dynamic_cast<BbrSender*>(transport_.controller()); }
  Time now() const { return now_; }
  ByteCount delivered() const { return delivered_; }  // bytes acknowledged
  ByteCount sent() const { return sent_; }
  // Drops the packet with this number whenever it is sent.
  void Drop(PacketNumber n) { drops_.insert(n); }
  // Called after every acknowledgement frame and loss-timer pass.
  void OnEvent(std::function<void()> f) { on_event_ = std::move(f); }

  void RunFor(Duration d) {
    const Time end = now_ + d;
    while (now_ < end) Step(end);
  }

 private:
  static constexpr Time kNever = std::numeric_limits<Time>::max();
  struct InFlight {
    Time at;
    PacketNumber n;
  };

  Time NextSend() const {
    const Controller* c = transport_.controller();
    if (!c->CanSend(transport_.bytes_in_flight())) return kNever;
    if (c->HasPacingBudget(now_)) return now_;
    return std::max(now_ + 1, c->TimeUntilSend());
  }

  void Step(Time end) {
    const Time send = NextSend();
    const Time arrive = forward_.empty() ? kNever : forward_.front().at;
    const Time ack = acks_.empty() ? kNever : acks_.front().at;
    const Time loss = transport_.loss_time() ? transport_.loss_time() : kNever;
    const Time pto = transport_.ProbeTimeout() ? transport_.ProbeTimeout() : kNever;
    const Time next = std::min({send, arrive, ack, loss, pto, end});
    now_ = next;
    if (next == end) return;
    if (next == ack) {
      const PacketNumber n = acks_.front().n;
      acks_.pop_front();
      if (transport_.Outstanding(n)) delivered_ += config_.packet_size;
      const PacketNumber frame[] = {n};
      transport_.ReceiveAck(now_, frame);
      if (on_event_) on_event_();
    } else if (next == arrive) {
      // The receiver acknowledges each packet at once.
      acks_.push_back({now_ + config_.one_way, forward_.front().n});
      forward_.pop_front();
    } else if (next == loss) {
      transport_.OnLossTimer(now_);
      if (on_event_) on_event_();
    } else if (next == send || next == pto) {
      // A probe goes out whatever the window says, as QUIC's probes do.
      Send();
    }
  }

  void Send() {
    const PacketNumber n = transport_.Send(now_, config_.packet_size);
    sent_ += config_.packet_size;
    if (drops_.count(n) || (config_.loss > 0 && std::uniform_real_distribution<>(0, 1)(random_) < config_.loss))
      return;
    const ByteCount queued = bottleneck_free_at_ > now_ ? ByteCount(uint64_t(bottleneck_free_at_ - now_) *
                                                                    config_.rate / uint64_t(kSecond))
                                                        : 0;
    if (queued + config_.packet_size > config_.queue_limit) return;
    bottleneck_free_at_ = std::max(bottleneck_free_at_, now_) +
                          Duration(uint64_t(config_.packet_size) * uint64_t(kSecond) / config_.rate);
    forward_.push_back({bottleneck_free_at_ + config_.one_way, n});
  }

  PathConfig config_;
  FakeTransport transport_;
  std::mt19937 random_;
  std::set<PacketNumber> drops_;
  std::function<void()> on_event_;
  std::deque<InFlight> forward_, acks_;
  Time now_ = kStart;
  Time bottleneck_free_at_ = 0;
  ByteCount delivered_ = 0, sent_ = 0;
};

}  // namespace quillmere::direct::bbr::testing
