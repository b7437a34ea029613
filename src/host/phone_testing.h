#pragma once
// The phone of tests and benchmarks of the host: a link written from the
// link's byte layouts over any carrier (TCP, or in memory), and its two
// sealed directions.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/json.h"
#include "host/direct_path.h"

#include "core/base/json.h"
#include "core/protocol/kinds.h"
#include "net/store/store.h"
#include "net/wire/client.h"
#include "net/wire/handshake.h"
#include "net/wire/moving.h"
#include "net/wire/record.h"
#include "net/wire/tcp_framer.h"

namespace quillmere::host {

// One phone: its carrier to the host and its two records.
class Phone {
 public:
  Phone() = default;
  explicit Phone(std::unique_ptr<wire::Framer> f) : framer(std::move(f)) {}
  virtual ~Phone() {
    if (reader_.joinable()) {
      {
        std::lock_guard lock(mu_);
        moved_ = true;
        cv_.notify_all();
      }
      (void)framer->Close();
      reader_.join();
    }
  }

  // The key PAIRED gave, for linking again as the same device.
  base::Bytes key;

  static std::unique_ptr<Phone> Dial(int port) {
    auto conn = wire::DialTcp(base::Context::Background(), "127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
    if (!conn) return nullptr;
    // As a phone's app does: a record goes out at once, never held for the
    // acknowledgement of the one before (which the host may delay by 40 ms).
    (void)(*conn)->SetNoDelay(true);
    return std::make_unique<Phone>(std::make_unique<wire::TcpFramer>(std::move(*conn)));
  }

  base::Status Link(wire::ClientHandshake& client) {
    auto keys = wire::Handshake(*framer, client);
    if (!keys) return base::Fail(keys.error());
    tx.emplace(keys->c2s);
    rx.emplace(keys->s2c);
    return base::Ok();
  }

  void Send(uint8_t kind, std::span<const uint8_t> payload) { (void)framer->WriteFrame(tx->Seal(kind, payload)); }
  void Send(uint8_t kind, std::string_view payload = {}) { Send(kind, base::AsBytes(payload)); }

  // The next record within the time, or nothing when the link ended first.
  std::optional<wire::Opened> Next(base::Duration within = std::chrono::seconds(3)) {
    if (!held.empty()) {
      auto r = std::move(held.front());
      held.pop_front();
      return r;
    }
    return Read(within);
  }
  // The next record from the carrier itself, past the held ones.
  std::optional<wire::Opened> Read(base::Duration within) {
    if (reader_.joinable()) return FromReader(within);
    (void)framer->SetReadDeadline(base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(within));
    auto frame = framer->ReadFrame();
    if (!frame) {
      last_error = frame.error();
      return std::nullopt;
    }
    auto opened = rx->Open(*frame);
    if (!opened) {
      last_error = opened.error();
      return std::nullopt;
    }
    return std::move(*opened);
  }
  // Skips records of other kinds.
  std::optional<wire::Opened> NextOf(uint8_t kind, base::Duration within = std::chrono::seconds(3)) {
    const auto until = base::Clock::now() + within;
    while (base::Clock::now() < until) {
      auto r = Next(std::chrono::duration_cast<base::Duration>(until - base::Clock::now()));
      if (!r) return std::nullopt;
      if (r->kind == kind) return r;
    }
    return std::nullopt;
  }

  // The first record of each of `kinds`, in whatever order they come; skips
  // others. Missing from the answer: a kind that did not come in the time.
  std::map<uint8_t, wire::Opened> NextOfEach(std::initializer_list<uint8_t> kinds,
                                             base::Duration within = std::chrono::seconds(3)) {
    std::map<uint8_t, wire::Opened> got;
    const auto until = base::Clock::now() + within;
    while (got.size() < kinds.size() && base::Clock::now() < until) {
      auto r = Next(std::chrono::duration_cast<base::Duration>(until - base::Clock::now()));
      if (!r) break;
      if (std::find(kinds.begin(), kinds.end(), r->kind) != kinds.end() && !got.contains(r->kind)) {
        got.emplace(r->kind, std::move(*r));
      }
    }
    return got;
  }

  // From here on a task of the phone reads the carrier and Next waits on it, so a wait that runs out leaves the
  // carrier open: a relay socket does not outlive a read deadline.
  void ReadInTask() {
    if (reader_.joinable()) return;
    framer = std::make_unique<wire::Moving>(std::shared_ptr<wire::Framer>(std::move(framer)), base::Duration(0));
    (void)framer->SetReadDeadline(wire::kNoDeadline);
    reader_ = std::thread([this] { Reads(); });
  }

  // Answers the guard question `asked` of a session the host listed.
  void AnswerGuard(const std::string& session, const std::string& asked, const std::string& decision) {
    base::Json request = base::Json::object();
    request["asked"] = asked;
    request["decision"] = decision;
    request["id"] = session;
    request["op"] = "guard";
    Send(protocol::kAgentRequest, base::WriteJson(request));
  }

  // The phone's side of moving the link onto a direct path (the phone
  // leads): it offers its path's description, connects to the host's
  // answer, sends DIRECT_SWITCH as its last record on the relay and moves its
  // writes, then moves its reads once the host's DIRECT_SWITCH came. Other
  // records that come meanwhile go to `meanwhile`, or are held for Next.
  // From here on a task of the phone reads the carrier (a relay socket does
  // not outlive a read deadline), and Next waits on it.
  base::Status MoveToDirect(const std::shared_ptr<DirectPath>& path, base::Duration within = std::chrono::seconds(15),
                            const std::function<void(wire::Opened&)>& meanwhile = nullptr) {
    const auto ctx = base::Context::Background().WithTimeout(within);
    auto offer = path->Gather(ctx);
    if (!offer) return base::Fail(offer.error());
    ReadInTask();
    auto* moving = static_cast<wire::Moving*>(framer.get());
    Send(protocol::kDirectOffer, *offer);
    // Records until one of the kinds, or until `stop` holds.
    auto until = [&](std::initializer_list<uint8_t> kinds, const std::function<bool()>& stop) {
      while (!ctx.Done() && !(stop && stop())) {
        auto r = FromReader(std::chrono::milliseconds(20));
        if (!r) {
          if (last_error.Is(base::ErrTimeout())) continue;
          return std::optional<wire::Opened>();
        }
        for (uint8_t k : kinds) {
          if (r->kind == k) return r;
        }
        if (meanwhile) {
          meanwhile(*r);
        } else {
          held.push_back(std::move(*r));
        }
      }
      return std::optional<wire::Opened>();
    };
    auto answer = until({protocol::kDirectAnswer, protocol::kDirectGiveUp}, nullptr);
    if (!answer) return base::Fail("no DIRECT_ANSWER");
    if (answer->kind == protocol::kDirectGiveUp)
      return base::Fail("the host gave up: " + std::string(base::AsText(answer->payload())));
    const auto answered = base::ParseJson(base::AsText(answer->payload()));
    if (answered && answered->is_object() && answered->contains("no")) {
      return base::Fail("the host won't try: " + std::string(base::AsText(answer->payload())));
    }
    // Connecting while the relay is still read: the host may give up meanwhile.
    const base::Context connecting = ctx.Child();
    base::Status connected;
    std::atomic<bool> ended{false};
    std::thread connect([&] {
      connected = path->Connect(connecting, answer->payload());
      ended = true;
    });
    auto gave_up = until({protocol::kDirectGiveUp}, [&] { return ended.load(); });
    connecting.Cancel();
    connect.join();
    if (gave_up) return base::Fail("the host gave up: " + std::string(base::AsText(gave_up->payload())));
    if (!connected) {
      base::Json why = base::Json::object();
      why["why"] = connected.error().message();
      Send(protocol::kDirectGiveUp, base::WriteJson(why));
      return connected;
    }
    if (auto st = framer->WriteFrame(tx->Seal(protocol::kDirectSwitch, {})); !st) return st;
    moving->MoveWrites(path);
    auto switched = until({protocol::kDirectSwitch, protocol::kDirectGiveUp}, nullptr);
    if (!switched || switched->kind != protocol::kDirectSwitch) return base::Fail("no DIRECT_SWITCH from the host");
    // The reader waits after the host's switch until the reads have moved.
    moving->MoveReads(path);
    {
      std::lock_guard lock(mu_);
      moved_ = true;
      cv_.notify_all();
    }
    return base::Ok();
  }

  // Introduces the phone in the deck role; the host answers with a STATUS.
  void LinkAsDeck(const std::string& name) {
    Send(protocol::kClientInfo, base::WriteJson(base::Json{{"name", name}, {"role", "deck"}}));
  }
  // Sends the phone's Control Deck: one Everywhere layout, with the answer to an edit when given,
  // and whether the phone shows notices.
  void SendDeck(int64_t rev, const base::Json& everywhere, const base::Json& result = nullptr, bool notify = false) {
    base::Json m = {{"v", 1}, {"rev", rev}, {"format", 7}, {"uses", "everywhere"}, {"notify", notify},
                    {"everywhere", everywhere}};
    if (!result.is_null()) m["result"] = result;
    Send(protocol::kDeckLayout, base::WriteJson(m));
  }
  // A key stroke of the Mac virtual key code with the Mac modifier flags.
  void PressKey(uint16_t code, bool down, uint32_t flags = 0) {
    const uint8_t b[7] = {uint8_t(code >> 8), uint8_t(code),         uint8_t(down ? 1 : 0), uint8_t(flags >> 24),
                          uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags)};
    Send(protocol::kKey, std::span<const uint8_t>(b, 7));
  }

  std::unique_ptr<wire::Framer> framer;
  std::optional<wire::Record> tx, rx;
  std::string hello;  // HELLO's JSON, once paired
  base::Error last_error;
  std::deque<wire::Opened> held;

 private:
  // The reader's records, opened in order.
  void Reads() {
    while (true) {
      auto frame = framer->ReadFrame();
      std::unique_lock lock(mu_);
      if (!frame) {
        read_.push_back(base::Fail(frame.error()));
        cv_.notify_all();
        return;
      }
      auto opened = rx->Open(*frame);
      const bool failed = !opened;
      const bool switched = opened && opened->kind == protocol::kDirectSwitch;
      read_.push_back(std::move(opened));
      cv_.notify_all();
      if (failed) return;
      // After the host's switch the relay carries nothing more: wait for the move.
      if (switched) cv_.wait(lock, [&] { return moved_; });
    }
  }
  std::optional<wire::Opened> FromReader(base::Duration within) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return !read_.empty(); })) {
      last_error = base::ErrTimeout();
      return std::nullopt;
    }
    auto r = std::move(read_.front());
    if (!r) {
      last_error = r.error();  // stays for every later read
      return std::nullopt;
    }
    read_.pop_front();
    return std::move(*r);
  }

  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<wire::Opened>> read_;
  bool moved_ = false;
};

// FRAME_ACK's payload for the picture frame numbered n.
inline std::string Ack(uint32_t n) {
  std::string a(4, '\0');
  base::PutU32(reinterpret_cast<uint8_t*>(a.data()), n);
  return a;
}

// A phone paired by the code the store offers, past PAIRED and HELLO; nothing when that fails.
inline std::unique_ptr<Phone> PairedPhone(store::Store& store, int port, uint8_t seed) {
  if (!store.OpenPairing(std::chrono::minutes(15))) return nullptr;
  auto phone = Phone::Dial(port);
  if (!phone) return nullptr;
  wire::DeviceId id{};
  id.fill(seed);
  auto client = wire::ClientHandshake::WithCode(id, store.Code());
  if (!client || !phone->Link(*client)) return nullptr;
  auto paired = phone->Next();
  auto hello = phone->Next();
  if (!paired || paired->kind != protocol::kPaired || !hello || hello->kind != protocol::kHello) return nullptr;
  phone->hello = std::string(base::AsText(hello->payload()));
  phone->key.assign(paired->payload().begin(), paired->payload().begin() + std::min<size_t>(32, paired->payload().size()));
  return phone;
}

// The device of seed, paired with key, linking again; past HELLO.
inline std::unique_ptr<Phone> KnownPhone(int port, uint8_t seed, const base::Bytes& key) {
  auto phone = Phone::Dial(port);
  if (!phone) return nullptr;
  wire::DeviceId id{};
  id.fill(seed);
  auto client = wire::ClientHandshake::KnownDevice(id, key);
  if (!client || !phone->Link(*client)) return nullptr;
  auto hello = phone->Next();
  if (!hello || hello->kind != protocol::kHello) return nullptr;
  phone->hello = std::string(base::AsText(hello->payload()));
  phone->key = key;
  return phone;
}

}  // namespace quillmere::host
