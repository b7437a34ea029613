/*
 * Carries one peer's records over a framed connection. Established or MakePlain must come first;
 * until then Send and Open fail. Send then seals each record and hands it to the carrier, and Open
 * undoes the seal on frames that Read brought in. SendThen sends one record while later ones
 * queue, already sealed, until the carrier has moved. Sending is ordered by write_mu_, while mu_
 * guards what is known of the peer. A failed write ends the link through End, which tells the host
 * once.
 */
#include "host/link.h"

#include <bit>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/log.h"
#include "core/protocol/kinds.h"
#include "net/wire/threaded_framer.h"

namespace quillmere::host {

Link::Link(Env env, std::unique_ptr<wire::Framer> framer, std::string remote, bool relayed)
    : env_(std::move(env)),
      strand_(env_.loop.NewStrand()),
      framer_(std::move(framer)),
      moving_(dynamic_cast<wire::Moving*>(framer_.get())),
      io_(framer_->AsAsync()),
      remote_(std::move(remote)),
      input_(env_.input, env_.loop, [this] { return Who(); }) {
  // A carrier without an asynchronous side is wrapped in one that has it. moving_ was taken from
  // the carrier itself beforehand and still points at it, now owned by the wrapper.
  if (io_ == nullptr) {
    framer_ = std::make_unique<wire::ThreadedFramer>(std::move(framer_), strand_);
    io_ = framer_->AsAsync();
  }
  if (relayed) path_.store(static_cast<int>(Path::kRelay));
}

Link::~Link() {
  // The carrier's tasks end before the host hears that the link has gone.
  framer_.reset();
  if (env_.gone) env_.gone();
}

// Success means that the record was handed over or queued, not that it arrived; a write that fails
// later is reported to Wrote.
base::Status Link::Send(uint8_t kind, std::initializer_list<std::span<const uint8_t>> parts) {
  size_t n = 0;
  for (auto part : parts) n += part.size();
  if (n + wire::kRecordOverhead > static_cast<size_t>(wire::kDefaultMaxFrame)) {
    return base::Fail("a record over the protocol's 32 MiB");
  }
  // Held from sealing to handing over. If two threads sealed A and then B but wrote B first, the
  // peer would open them out of order.
  std::lock_guard lock(write_mu_);
  if (plain_.load()) {
    if (life_.Done()) return base::Fail(base::ErrClosed());
    base::Bytes record;
    record.reserve(1 + n);
    record.push_back(kind);
    for (auto part : parts) record.insert(record.end(), part.begin(), part.end());
    // The callback holds the link weakly, so an unfinished write does not keep a dropped link
    // alive.
    io_->WriteFrameAsync(std::move(record), [self = weak_from_this()](const base::Status& st) {
      if (auto l = self.lock()) l->Wrote(st);
    });
    return base::Ok();
  }
  if (!tx_) return base::Fail("the link is not established");
  if (life_.Done()) return base::Fail(base::ErrClosed());
  // The record is laid out and sealed in the buffer the carrier takes.
  base::Bytes record;
  // Room for the kind, the payload and the tag at once, so adding the tag does not move the
  // record.
  record.reserve(1 + n + wire::kTagSize);
  record.push_back(kind);
  for (auto part : parts) record.insert(record.end(), part.begin(), part.end());
  record.resize(record.size() + wire::kTagSize);
  tx_->SealInPlace(record);
  if (switching_) {
    held_.push_back(std::move(record));
    return base::Ok();
  }
  WriteLocked(std::move(record));
  return base::Ok();
}

void Link::WriteLocked(base::Bytes record) {
  io_->WriteFrameAsync(std::move(record), [self = weak_from_this()](const base::Status& st) {
    if (auto l = self.lock()) l->Wrote(st);
  });
}

// Blocks until the carrier has answered the write, so it must not be called where that answer
// would have to run. One switch at a time: a second call fails while the first is under way.
base::Status Link::SendThen(uint8_t kind, std::span<const uint8_t> payload, const std::function<void()>& then) {
  base::Bytes sealed;
  {
    std::lock_guard lock(write_mu_);
    if (!tx_) return base::Fail("the link is not established");
    if (life_.Done()) return base::Fail(base::ErrClosed());
    if (switching_) return base::Fail("a record is already being switched");
    const auto record = tx_->Seal(kind, payload);
    sealed.assign(record.begin(), record.end());
    // From here every record waits behind this one, sealed in its order.
    switching_ = true;
  }
  // Outside the lock: a carrier may answer the write before it returns.
  auto written = std::make_shared<std::promise<base::Status>>();
  auto result = written->get_future();
  // The promise is kept even when the link has gone meanwhile, so the caller is not left waiting;
  // then does not run in that case.
  io_->WriteFrameAsync(std::move(sealed), [self = weak_from_this(), written, then](const base::Status& st) {
    if (auto l = self.lock()) l->Switched(st, then);
    written->set_value(st);
  });
  return result.get();
}

// then runs under write_mu_, so no record can slip between the move and the queued ones. It must
// not wait for a thread that is sending on this link.
void Link::Switched(const base::Status& st, const std::function<void()>& then) {
  std::lock_guard lock(write_mu_);
  if (st) then();
  switching_ = false;
  // After the move, or on the old carrier when the record did not leave.
  for (base::Bytes& record : held_) WriteLocked(std::move(record));
  held_.clear();
}

// Writes the frame as it is, with no kind byte and no seal, so it also works before the keys are
// set.
void Link::SendRaw(base::Bytes frame) {
  std::lock_guard lock(write_mu_);
  io_->WriteFrameAsync(std::move(frame), [self = weak_from_this()](const base::Status& st) {
    if (auto l = self.lock()) l->Wrote(st);
  });
}

void Link::Wrote(const base::Status& st) {
  // Once the link is ending, writes still under way may fail because of the closing itself; those
  // are not reported.
  if (st || life_.Done()) return;
  // A peer that does not take what is sent is gone: end the link rather than
  // keep it open and silent.
  base::Logf("link %s: ended (sending: %v)", Who(), st.error());
  End(true);
}

void Link::StatusWith(const std::optional<std::string>& message, const base::Json& extra) {
  const std::string payload = StatusPayload(message, extra, env_.facts(*this));
  (void)Send(protocol::kStatus, payload);
}

void Link::Read(base::Duration within, wire::Async::ReadDone done) { io_->ReadFrameAsync(within, std::move(done)); }

// The two locks are taken one after the other, never together. rx_ is set without either, so this
// must be done before the first Open.
void Link::Established(const wire::Keys& keys, store::Device device) {
  {
    std::lock_guard lock(write_mu_);
    tx_.emplace(keys.s2c);
  }
  rx_.emplace(keys.c2s);
  std::lock_guard lock(mu_);
  device_ = std::move(device);
}

void Link::MakePlain(store::Device device) {
  plain_.store(true);
  std::lock_guard lock(mu_);
  device_ = std::move(device);
}

base::Result<wire::Opened> Link::Open(base::Bytes frame) {
  if (plain_.load()) {
    if (frame.empty()) return base::Fail("empty record");
    wire::Opened opened;
    // The kind is read before the frame is moved away. It stays as the first byte of the plaintext
    // as well.
    opened.kind = frame[0];
    opened.plaintext = std::move(frame);
    return opened;
  }
  if (!rx_) return base::Fail("the link is not established");
  return rx_->Open(std::move(frame));
}

// May be called more than once: told_ lets the first call alone cancel the life and tell the host,
// while stopping the input and closing the carrier are repeated.
void Link::End(bool failed) {
  const bool first = !told_.exchange(true);
  if (first) {
    life_.Cancel();
    {
      // Notifying under mu_ keeps a waiter from missing it between its check and its sleep.
      std::lock_guard lock(mu_);
      slot_cv_.notify_all();
    }
  }
  input_.Stop();
  if (failed) {
    if (auto* c = framer_->AsClosesWithCode()) (void)c->CloseWith(3);
  }
  (void)framer_->Close();
  if (first && env_.ended) env_.ended(*this);
}

// Closes without marking the link as ended or telling the host; that is left to End.
void Link::Close() {
  input_.Stop();
  (void)framer_->Close();
}

void Link::EndAfter(base::Duration after) {
  // The handler holds the timer, which would otherwise be destroyed and cancelled on return, and
  // the link, which thus lives until the timer fires.
  auto timer = std::make_shared<boost::asio::steady_timer>(strand_, after);
  timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) { self->End(); });
}

std::string Link::Who() const {
  std::lock_guard lock(mu_);
  if (intro_.name.empty()) return remote_;
  return intro_.name + " (" + remote_ + ")";
}

std::string Link::Name() const {
  std::lock_guard lock(mu_);
  return intro_.name;
}

std::string Link::ClientKind() const {
  std::lock_guard lock(mu_);
  return intro_.kind;
}

// "pc:80" gives "pc", "[a:b]:80" gives "a:b", and "a:b:c" comes back whole, because its last colon
// belongs to the address.
std::string SourceOf(const std::string& remote) {
  // "host:port", "[v6]:port": the host part; the whole text when it has no port.
  const size_t colon = remote.rfind(':');
  if (colon == std::string::npos) return remote;
  std::string host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) return remote;  // a bare IPv6 address without a port
  return host;
}

// Peers that come through the relay all count as one source, whatever their remote text says.
std::string Link::PairingSource() const {
  if (path() == Path::kRelay) return "relay";
  return SourceOf(remote_);
}

std::string Link::DeviceId() const {
  std::lock_guard lock(mu_);
  return device_ ? device_->id : std::string();
}

std::string Link::DeviceName() const {
  std::lock_guard lock(mu_);
  return device_ ? device_->name : std::string();
}

std::string Link::Kind() const {
  std::lock_guard lock(mu_);
  return intro_.kind;
}

// A direct path counts as limited too, until lifted_ is set.
bool Link::RelayLimited() const {
  const Path p = path();
  return p == Path::kRelay || (p == Path::kDirect && !lifted_.load());
}

void Link::Introduce(const Intro& intro) {
  std::lock_guard lock(mu_);
  intro_ = intro;
}

Asks Link::Asked() const {
  std::lock_guard lock(mu_);
  return asks_;
}

void Link::SetAsks(Asks asks) {
  std::lock_guard lock(mu_);
  asks_ = std::move(asks);
}

void Link::SetAskedDisplay(const std::string& uuid) {
  std::lock_guard lock(mu_);
  asks_.display = uuid;
}

std::pair<int, double> Link::Times() const {
  std::lock_guard lock(mu_);
  return {latency_, trips_.rtt};
}

void Link::SetLatency(int ms) {
  std::lock_guard lock(mu_);
  latency_ = ms;
}

void Link::SendCursor(bool visible, float x, float y) {
  const float v = visible ? 1.0f : 0.0f;
  {
    std::lock_guard lock(mu_);
    // Compared and stored under one lock, so a pointer at rest costs no traffic. The lock is let
    // go before Send takes its own.
    if (cursor_sent_ && cursor_[0] == x && cursor_[1] == y && cursor_[2] == v) return;
    cursor_ = {x, y, v};
    cursor_sent_ = true;
  }
  uint8_t record[9];
  base::PutU32(&record[0], std::bit_cast<uint32_t>(x));
  base::PutU32(&record[4], std::bit_cast<uint32_t>(y));
  record[8] = visible ? 1 : 0;
  (void)Send(protocol::kCursor, record);
}

void Link::SendShape(const screen::Shape& shape) {
  if (!Asked().local_cursor || video_off.load()) return;
  // A header of four 32-bit numbers, the size and the hot spot, with the PNG from byte 16 on.
  base::Bytes record(16 + shape.png.size());
  base::PutU32(&record[0], std::bit_cast<uint32_t>(shape.w));
  base::PutU32(&record[4], std::bit_cast<uint32_t>(shape.h));
  base::PutU32(&record[8], std::bit_cast<uint32_t>(shape.hot_x));
  base::PutU32(&record[12], std::bit_cast<uint32_t>(shape.hot_y));
  std::copy(shape.png.begin(), shape.png.end(), record.begin() + 16);
  (void)Send(protocol::kCursorShape, record);
}

}  // namespace quillmere::host
