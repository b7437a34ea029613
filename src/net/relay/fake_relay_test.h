#pragma once
// A relay of the tests' own on loopback: the host's control and data
// sockets, the phone side that pairs a phone with a host's data socket, and
// what the tests need to steer and watch it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/format.h"
#include "net/relayaddr/relayaddr.h"
#include "net/web/fake_server.h"

namespace quillmere::relay::testing {

using web::testing::Answer;
using web::testing::FakeServer;

class FakeRelay {
 public:
  FakeRelay(std::string room, std::string secret, const web::testing::TestCert& cert)
      : room_(std::move(room)), secret_(std::move(secret)),
        server_(FakeServer::Handlers{[this](const web::testing::Request& r) { return Http(r); }, [this](const web::testing::Request& r) { return Check(r); },
                                     [this](const web::testing::Request& r, web::WebSocket& ws) { Serve(r, ws); }},
                true, cert) {}
  ~FakeRelay() {
    std::lock_guard lock(mu);
    stopping = true;
    cv.notify_all();
  }

  std::string base() const { return server_.base(); }
  uint16_t port() const { return server_.port(); }

  // Pushes a text on the control socket now up; false when none is.
  bool PushControl(const std::string& text) {
    std::lock_guard lock(mu);
    if (control == nullptr) return false;
    return bool(control->Write(base::Context::Background(), true, base::AsBytes(text)));
  }

  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }

  // Steering and watching, under mu.
  std::mutex mu;
  std::condition_variable cv;
  bool answer_pings = true;
  bool refuse_data = false;
  int controls = 0, pings = 0, data_sockets = 0;
  std::vector<std::string> control_texts;
  web::Headers control_headers, data_headers, phone_headers;
  // Sent to the phone before readiness, as (text, data) pairs.
  std::vector<std::pair<bool, std::string>> before_ready;
  // Texts sent to the host's data socket before the link is joined.
  std::vector<std::string> host_notes;
  std::string ready_text = "{\"ready\":true}";
  // Readiness texts sent so far; when close_after_ready is set, the phone's
  // socket is closed with it and "after ready" right after the text, so that
  // a phone that did not take the text as readiness hears the close next.
  int readies = 0;
  uint16_t close_after_ready = 0;
  // The phone's socket is closed with this when no host is up.
  uint16_t offline_code = 4404;
  std::string offline_reason = "host offline";
  // The setup-code service ("/v1/setup/<locator>/step" and ".../claim") and
  // the install counts ("/v1/events"): each request as it came, and the
  // answers for the next ones in order; once they run out, 200 with
  // setup_answer or events_answer.
  std::vector<web::testing::Request> setup_requests, events_requests;
  std::deque<Answer> setup_answers, events_answers;
  std::string setup_answer = "{\"left\":600,\"n\":1}";
  std::string events_answer = "{}";
  // The phones' mailboxes ("/v1/mailbox/<room>/<mailbox id>"): each note
  // posted, and the answers for the next ones (then 200).
  std::vector<web::testing::Request> mailbox_requests;
  std::deque<Answer> mailbox_answers;

 private:
  struct Pending {
    web::WebSocket* host = nullptr;
    bool done = false;
  };

  std::optional<Answer> Check(const web::testing::Request& r) {
    const Answer forbidden{403, "Forbidden", {{"X-Quillmere-Relay", "1"}}, "wrong key or secret"};
    const Answer missing{404, "Not Found", {{"X-Quillmere-Relay", "1"}}, ""};
    if (r.Header("X-Pemberlock-Key") != relayaddr::AccessKey()) return forbidden;
    const std::string host = "/v1/host/" + room_, phone = "/v1/phone/" + room_;
    if (r.target == phone) return std::nullopt;
    if (r.target != host && r.target.rfind(host + "/", 0) != 0) return missing;
    if (r.Header("X-Room-Secret") != secret_) return forbidden;
    std::lock_guard lock(mu);
    if (r.target != host && refuse_data) return forbidden;
    return std::nullopt;
  }

  Answer Http(const web::testing::Request& r) {
    std::lock_guard lock(mu);
    const Answer stamp{200, "OK", {{"X-Quillmere-Relay", "1"}, {"Content-Type", "application/json"}}, ""};
    auto next = [&](std::deque<Answer>& queue, const std::string& body) {
      Answer a = stamp;
      a.body = body;
      if (!queue.empty()) {
        a = queue.front();
        queue.pop_front();
        a.headers.emplace_back("X-Quillmere-Relay", "1");
      }
      return a;
    };
    cv.notify_all();
    if (r.Header("X-Pemberlock-Key") != relayaddr::AccessKey()) return {403, "Forbidden", stamp.headers, "wrong key"};
    if (r.method == "POST" && r.target.rfind("/v1/setup/", 0) == 0) {
      setup_requests.push_back(r);
      return next(setup_answers, setup_answer);
    }
    if (r.method == "POST" && r.target.rfind("/v1/mailbox/", 0) == 0) {
      mailbox_requests.push_back(r);
      return next(mailbox_answers, "{}");
    }
    if (r.method == "POST" && r.target == "/v1/events") {
      events_requests.push_back(r);
      return next(events_answers, events_answer);
    }
    return {404, "Not Found", stamp.headers, ""};
  }

  void Serve(const web::testing::Request& r, web::WebSocket& ws) {
    const std::string host = "/v1/host/" + room_;
    if (r.target == host) return Control(r, ws);
    if (r.target.rfind(host + "/", 0) == 0) return Data(r, ws, r.target.substr(host.size() + 1));
    return Phone(r, ws);
  }

  void Control(const web::testing::Request& r, web::WebSocket& ws) {
    {
      std::lock_guard lock(mu);
      ++controls;
      control = &ws;
      control_headers = r.headers;
      cv.notify_all();
    }
    const std::string pong = "pong";
    while (auto m = ws.Read(base::Context::Background())) {
      std::lock_guard lock(mu);
      if (m->text && m->data == "ping") {
        ++pings;
        if (answer_pings) (void)ws.Write(base::Context::Background(), true, base::AsBytes(pong));
      } else if (m->text) {
        control_texts.push_back(m->data);
      }
      cv.notify_all();
    }
    std::lock_guard lock(mu);
    if (control == &ws) control = nullptr;
    cv.notify_all();
  }

  void Data(const web::testing::Request& r, web::WebSocket& ws, const std::string& id) {
    std::vector<std::string> notes;
    {
      std::lock_guard lock(mu);
      ++data_sockets;
      data_headers = r.headers;
      notes = host_notes;
      cv.notify_all();
    }
    for (const auto& n : notes) (void)ws.Write(base::Context::Background(), true, base::AsBytes(n));
    std::unique_lock lock(mu);
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      // No phone waits: hold the socket until the host ends it.
      lock.unlock();
      while (ws.Read(base::Context::Background())) {
      }
      return;
    }
    it->second.host = &ws;
    cv.notify_all();
    // The phone's side uses this socket until it is done, even when the
    // relay is stopping: the socket must outlive that use. Ending every
    // connection as the relay stops ends the phone's side too.
    cv.wait(lock, [&] { return it->second.done; });
  }

  void Phone(const web::testing::Request& r, web::WebSocket& phone) {
    std::string id = base::HexEncode(base::SecureRandomBytes(16));
    std::unique_lock lock(mu);
    phone_headers = r.headers;
    const std::string open = "{\"open\":\"" + id + "\"}";
    if (control == nullptr || !control->Write(base::Context::Background(), true, base::AsBytes(open))) {
      const uint16_t code = offline_code;
      const std::string reason = offline_reason;
      lock.unlock();
      (void)phone.Close(code, reason);
      return;
    }
    auto& p = pending_[id];
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return p.host != nullptr || stopping; }) || stopping) {
      p.done = true;
      cv.notify_all();
      return;
    }
    web::WebSocket& host = *p.host;
    auto before = before_ready;
    const std::string ready = ready_text;
    const uint16_t close = close_after_ready;
    lock.unlock();
    for (const auto& [text, data] : before) (void)phone.Write(base::Context::Background(), text, base::AsBytes(data));
    (void)phone.Write(base::Context::Background(), true, base::AsBytes(ready));
    {
      std::lock_guard sent(mu);
      ++readies;
      cv.notify_all();
    }
    if (close != 0) (void)phone.Close(close, "after ready");
    // Join the two: the phone's frames to the host on another task.
    std::thread up([&] {
      while (auto m = phone.Read(base::Context::Background())) {
        if (!host.Write(base::Context::Background(), m->text, base::AsBytes(m->data))) break;
      }
      host.Drop();
    });
    while (auto m = host.Read(base::Context::Background())) {
      if (!phone.Write(base::Context::Background(), m->text, base::AsBytes(m->data))) break;
    }
    phone.Drop();
    up.join();
    lock.lock();
    p.done = true;
    cv.notify_all();
  }

  const std::string room_, secret_;
  web::WebSocket* control = nullptr;
  std::map<std::string, Pending> pending_;
  bool stopping = false;
  FakeServer server_;
};

}  // namespace quillmere::relay::testing
