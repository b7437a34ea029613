#pragma once
// The phone of tests and benchmarks of the host: a link written from the
// link's byte layouts over any carrier (TCP, or in memory), and its two
// sealed directions.

#include <chrono>
#include <memory>
#include <optional>

#include "base/json.h"
#include "host/kinds.h"
#include "store/store.h"
#include "wire/client.h"
#include "wire/handshake.h"
#include "wire/record.h"
#include "wire/tcp_framer.h"

namespace quillmere::host {

// One phone: its carrier to the host and its two records.
class Phone {
 public:
  Phone() = default;
  explicit Phone(std::unique_ptr<wire::Framer> f) : framer(std::move(f)) {}
  virtual ~Phone() = default;

  static std::unique_ptr<Phone> Dial(int port) {
    auto conn = wire::DialTcp("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
    if (!conn) return nullptr;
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

  // Answers the guard question `asked` of a session the host listed.
  void AnswerGuard(const std::string& session, const std::string& asked, const std::string& decision) {
    base::Json request = base::Json::object();
    request["asked"] = asked;
    request["decision"] = decision;
    request["id"] = session;
    request["op"] = "guard";
    Send(kAgentRequest, base::WriteJson(request));
  }

  // Introduces the phone in the deck role; the host answers with a STATUS.
  void LinkAsDeck(const std::string& name) {
    Send(kClientInfo, base::WriteJson(base::Json{{"name", name}, {"role", "deck"}}));
  }
  // Sends the phone's Control Deck: one Everywhere layout, with the answer to an edit when given.
  void SendDeck(int64_t rev, const base::Json& everywhere, const base::Json& result = nullptr) {
    base::Json m = {{"v", 1}, {"rev", rev}, {"format", 7}, {"uses", "everywhere"}, {"notify", false},
                    {"everywhere", everywhere}};
    if (!result.is_null()) m["result"] = result;
    Send(kDeckLayout, base::WriteJson(m));
  }
  // A key stroke of the Mac virtual key code with the Mac modifier flags.
  void PressKey(uint16_t code, bool down, uint32_t flags = 0) {
    const uint8_t b[7] = {uint8_t(code >> 8), uint8_t(code),         uint8_t(down ? 1 : 0), uint8_t(flags >> 24),
                          uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags)};
    Send(kKey, std::span<const uint8_t>(b, 7));
  }

  std::unique_ptr<wire::Framer> framer;
  std::optional<wire::Record> tx, rx;
  base::Error last_error;
};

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
  if (!paired || paired->kind != kPaired || !hello || hello->kind != kHello) return nullptr;
  return phone;
}

}  // namespace quillmere::host
