/*
 * Plays the channel voice messages that clients send into one shared port, and passes what the
 * port sends back to the clients that asked. Want registers a client and opens the port on demand.
 * Received checks a record with Split, writes it and has that client's Guard note what sounds.
 * Gone writes the Guard's release messages and, after the last client, arms a timer that leads to
 * CloseIfIdle. One mutex guards the clients, the port and the timer's state.
 */
#include "features/midi/midi.h"

#include "core/base/bytes.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/protocol/kinds.h"

namespace quillmere::midi {

namespace {

// Data bytes after a status byte, or -1 for a byte that opens no channel voice message.
int DataBytes(uint8_t status) {
  // The high nibble picks the kind and the low one the channel, so 0x90 and 0x92 both take two
  // bytes; 0x3C gives 3 and 0xF8 gives 15, and both end in -1.
  switch (status >> 4) {
    case 0x8:
    case 0x9:
    case 0xA:
    case 0xB:
    case 0xE:
      return 2;
    case 0xC:
    case 0xD:
      return 1;
    default:
      return -1;
  }
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The kind of failure an opener gives when the system cannot have a port.
struct UnavailableDetail : base::ErrorDetail {
  explicit UnavailableDetail(std::string r) : reason(std::move(r)) {}
  std::string reason;
};

}  // namespace

std::optional<std::vector<Message>> Split(std::span<const uint8_t> payload) {
  if (payload.empty() || payload.size() > kMaxRecord) return std::nullopt;
  std::vector<Message> out;
  for (size_t i = 0; i < payload.size();) {
    const int n = DataBytes(payload[i]);
    // Checked before the data bytes are read: {0x90, 0x3C} needs 0 + 1 + 2 = 3 bytes but has 2, so
    // the whole record is refused, not just its tail.
    if (n < 0 || i + 1 + size_t(n) > payload.size()) return std::nullopt;
    for (int k = 1; k <= n; ++k) {
      if (payload[i + k] >= 0x80) return std::nullopt;
    }
    out.emplace_back(payload.begin() + i, payload.begin() + i + 1 + n);
    i += 1 + n;
  }
  return out;
}

void Guard::Played(const Message& m) {
  if (m.size() < 2) return;
  const int ch = m[0] & 15;
  // Set whatever the message's kind, even for a bend or a program change, so that Release ends
  // with all notes off on each channel used.
  played_ |= uint16_t(1u << ch);
  switch (m[0] >> 4) {
    case 0x8:
      held_[ch][m[1] & 127] = false;
      break;
    case 0x9:
      held_[ch][m[1] & 127] = m.size() == 3 && m[2] > 0;
      break;
    case 0xB:
      // Controller 64 is the sustain pedal, and values from 64 up mean it is down: 127 sets the
      // channel's bit, 63 clears it.
      if (m.size() == 3 && m[1] == 64) {
        if (m[2] >= 64) {
          sustain_ |= uint16_t(1u << ch);
        } else {
          sustain_ &= uint16_t(~(1u << ch));
        }
      }
      break;
    default:
      break;
  }
}

// Note offs go first, then the pedal with value 0, then controller 123, all notes off, for the
// channels that played; each step runs from the lowest channel up.
std::vector<Message> Guard::Release() {
  std::vector<Message> out;
  for (int ch = 0; ch < 16; ++ch) {
    for (int note = 0; note < 128; ++note) {
      if (held_[ch][note]) out.push_back({uint8_t(0x80 | ch), uint8_t(note), 0});
    }
  }
  for (int ch = 0; ch < 16; ++ch) {
    if (sustain_ & (1u << ch)) out.push_back({uint8_t(0xB0 | ch), 64, 0});
  }
  for (int ch = 0; ch < 16; ++ch) {
    if (played_ & (1u << ch)) out.push_back({uint8_t(0xB0 | ch), 123, 0});
  }
  *this = Guard();
  return out;
}

base::Error UnavailableError(std::string reason, base::Error cause) {
  std::string text = reason + " (" + cause.message() + ")";
  return base::Error::WithCause(std::move(text), cause).WithDetail(std::make_shared<UnavailableDetail>(std::move(reason)));
}

Service::Service(Options options, base::Loop& loop) : opt_(std::move(options)), loop_(loop) {
  if (!opt_.now) opt_.now = [] { return std::chrono::steady_clock::now(); };
  // The first look loads the system's MIDI library and reads its
  // configuration, milliseconds of work: done now, so that neither a link's
  // greeting nor an assistant's status call pays for it later.
  if (opt_.usable) warm_.Spawn([usable = opt_.usable] { (void)usable(); });
}

Service::~Service() {
  warm_.Wait();
  life_.End();
  std::unique_ptr<Port> port;
  {
    std::lock_guard lock(mu_);
    port = std::move(port_);
  }
  // Outside the lock: closing waits for the port's reader, which may be waiting for the lock.
  if (port) (void)port->Close();
}

// The caller holds mu_. A failed open leaves port_ empty, so the next Want tries again; an open
// port is reused and only its status is written.
std::string Service::OpenLocked() {
  if (!port_) {
    auto port = opt_.open ? opt_.open([this](std::vector<Message> m) { Feedback(std::move(m)); })
                          : base::Result<std::unique_ptr<Port>>(base::Fail("no MIDI port"));
    if (!port) {
      base::Logf("midi: no port: %v", port.error());
      std::string reason;
      if (const auto* u = port.error().As<UnavailableDetail>()) {
        reason = u->reason;
      } else {
        reason = "MIDI didn't open on this computer: " + port.error().message();
      }
      return base::WriteJson({{"ready", false}, {"reason", reason}}, base::kJsonSorted);
    }
    port_ = std::move(*port);
    base::Logf("midi: port %q open (%s)", port_->Name(), port_->Where());
  }
  return base::WriteJson({{"name", port_->Name()}, {"ready", true}}, base::kJsonSorted);
}

void Service::Want(const std::shared_ptr<Client>& client, bool on) {
  if (!on) {
    Gone(client.get());
    return;
  }
  std::string status;
  {
    std::lock_guard lock(mu_);
    // try_emplace keeps an existing entry, so asking twice does not lose the Guard's held notes.
    clients_.try_emplace(client.get(), Asker{client, {}});
    // Raising idle_ makes the pending timer's number stale, so CloseIfIdle will return without
    // closing.
    if (closing_) {
      closing_ = false;
      ++idle_;
    }
    status = OpenLocked();
  }
  (void)client->SendMIDI(protocol::kMidiStatus, base::AsBytes(status));
}

bool Service::Asking(const Client* client) {
  std::lock_guard lock(mu_);
  return clients_.contains(client);
}

void Service::Gone(const Client* client) {
  std::lock_guard lock(mu_);
  const auto it = clients_.find(client);
  if (it == clients_.end()) return;
  const auto release = it->second.guard.Release();
  clients_.erase(it);
  if (port_ && !release.empty()) {
    if (base::Status st = port_->Write(release); !st) base::Logf("midi: letting go of a client's notes: %v", st.error());
  }
  if (clients_.empty() && port_ && !closing_) {
    closing_ = true;
    // With idle_ at 4 the timer carries 5; if a client asks again, idle_ becomes 6 and the timer
    // finds that 6 is not its 5.
    const uint64_t armed = ++idle_;
    base::After(loop_.io().get_executor(), opt_.idle, life_, [this, armed] { CloseIfIdle(armed); });
  }
}

void Service::CloseIfIdle(uint64_t armed) {
  std::unique_ptr<Port> port;
  {
    std::lock_guard lock(mu_);
    if (idle_ != armed || !clients_.empty() || !port_) return;
    closing_ = false;
    port = std::move(port_);
  }
  (void)port->Close();
  base::Log("midi: port closed (no client asked for a minute)");
}

void Service::Received(const Client* client, std::span<const uint8_t> payload) {
  const auto messages = Split(payload);
  std::lock_guard lock(mu_);
  const auto it = clients_.find(client);
  if (it == clients_.end() || !port_) return;
  if (!messages) {
    const auto now = opt_.now();
    if (!logged_ || now - *logged_ > opt_.log_gap) {
      base::Logf("midi: dropped a record outside §17's rules (%d bytes: %s)", payload.size(),
                 Hex(payload.first(std::min<size_t>(payload.size(), 12))));
      logged_ = now;
    }
    return;
  }
  if (base::Status st = port_->Write(*messages); !st) {
    base::Logf("midi: playing: %v", st.error());
    return;
  }
  // Reached only when the write succeeded, and under the same lock, so Gone cannot release between
  // the write and this note-keeping.
  for (const auto& m : *messages) it->second.guard.Played(m);
}

bool Service::Usable() {
  {
    std::lock_guard lock(mu_);
    if (port_) return true;
  }
  return opt_.usable && opt_.usable();
}

Service::Figures Service::State() {
  std::lock_guard lock(mu_);
  return {port_ != nullptr, port_ ? port_->Name() : "Quillmere", int(clients_.size())};
}

void Service::Feedback(std::vector<Message> messages) {
  std::vector<std::vector<uint8_t>> chunks;
  for (const auto& m : messages) {
    // A message is not split between records: of 100 three-byte messages, 85 fill 255 bytes, one
    // more would make 258 and pass 256, so the other 15 go in a second record of 45.
    if (chunks.empty() || (chunks.back().size() + m.size() > kMaxRecord && !chunks.back().empty())) {
      chunks.emplace_back();
    }
    chunks.back().insert(chunks.back().end(), m.begin(), m.end());
  }
  std::vector<std::shared_ptr<Client>> to;
  {
    std::lock_guard lock(mu_);
    // The shared pointers are copied so that sending happens outside the lock and a client leaving
    // meanwhile stays alive until its sends are done.
    for (const auto& [_, a] : clients_) to.push_back(a.client);
  }
  for (const auto& chunk : chunks) {
    for (const auto& c : to) (void)c->SendMIDI(protocol::kMidiData, chunk);
  }
}

}  // namespace quillmere::midi
