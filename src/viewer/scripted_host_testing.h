#pragma once
// A host of the tests' own over TCP: it runs the host's side of the
// handshake with one known device key, then whatever the test scripts, so
// that the link meets hosts that misbehave.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/bytes.h"
#include "net/wire/handshake.h"
#include "net/wire/record.h"
#include "net/wire/socket.h"
#include "net/wire/tcp_framer.h"

namespace quillmere::viewer::testing {

class ScriptedHost {
 public:
  // One linked carrier with its two records.
  struct Conn {
    std::unique_ptr<wire::TcpFramer> f;
    std::optional<wire::Record> tx, rx;
    void Send(uint8_t kind, std::string_view payload = {}) { (void)f->WriteFrame(tx->Seal(kind, base::AsBytes(payload))); }
    // The next record within the time; none once the viewer closed or the time passed.
    std::optional<wire::Opened> Read(base::Duration within = std::chrono::seconds(3)) {
      (void)f->SetReadDeadline(base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(within));
      auto frame = f->ReadFrame();
      if (!frame) return std::nullopt;
      auto r = rx->Open(std::move(*frame));
      if (!r) return std::nullopt;
      return std::move(*r);
    }
  };
  using Script = std::function<void(Conn&)>;

  // refuse: which handshakes (counted from 0) are answered "device not paired".
  ScriptedHost(const wire::DeviceId& host_id, base::Bytes key, Script script,
               std::function<bool(int)> refuse = nullptr)
      : host_id_(host_id), key_(std::move(key)), script_(std::move(script)), refuse_(std::move(refuse)) {
    auto l = wire::ListenTcp("127.0.0.1:0");
    if (!l) return;
    listener_ = std::move(*l);
    accept_ = std::thread([this] {
      while (auto c = listener_->Accept()) {
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, conn = std::move(*c)]() mutable { Serve(std::make_unique<wire::TcpFramer>(std::move(conn))); });
      }
    });
  }
  ~ScriptedHost() {
    if (listener_) (void)listener_->Close();
    if (accept_.joinable()) accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }
  int Port() const { return listener_->Port(); }
  int linked() const { return linked_.load(); }

 private:
  void Serve(std::unique_ptr<wire::TcpFramer> f) {
    auto hello = f->ReadFrame();
    if (!hello) return;
    auto parsed = wire::ParseClientHello(*hello);
    if (!parsed) return;
    if (refuse_ && refuse_(handshakes_++)) {
      (void)f->WriteFrame(wire::ServerHello(wire::kRefusedUnknownDevice, host_id_));
      return;
    }
    auto agreed = wire::AgreeWith(*parsed, host_id_, key_, {});
    if (!agreed) return;
    (void)f->WriteFrame(agreed->server_hello);
    (void)f->WriteFrame(agreed->keys.server_finished);
    auto finished = f->ReadFrame();
    if (!finished || !wire::ProofsEqual(*finished, agreed->keys.client_finished)) return;
    ++linked_;
    Conn c;
    c.f = std::move(f);
    c.tx.emplace(agreed->keys.s2c);
    c.rx.emplace(agreed->keys.c2s);
    script_(c);
    (void)c.f->Close();
  }

  const wire::DeviceId host_id_;
  const base::Bytes key_;
  const Script script_;
  const std::function<bool(int)> refuse_;
  std::atomic<int> handshakes_{0};
  std::unique_ptr<wire::TcpListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::atomic<int> linked_{0};
};

}  // namespace quillmere::viewer::testing
