#pragma once
// The relay's mailbox of the tests: records each POST and answers with the
// status the test chose, after an optional delay.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log_capture.h"
#include "net/web/fake_server.h"

namespace quillmere::mailbox::testing {

inline const web::testing::TestCert& Cert() {
  static const web::testing::TestCert cert = web::testing::TestCert::Make();
  return cert;
}

// A client that trusts the test authority, with a short limit per request.
inline std::shared_ptr<web::Client> TestClient(base::Duration limit = std::chrono::seconds(5)) {
  web::Options o = web::testing::TestOptions(Cert());
  o.request_timeout = limit;
  return std::make_shared<web::Client>(o);
}

class FakeMailbox {
 public:
  struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::chrono::milliseconds delay{0};
  };

  FakeMailbox()
      : server_(
            [this] {
              web::testing::FakeServer::Handlers h;
              h.http = [this](const web::testing::Request& r) { return Handle(r); };
              return h;
            }(),
            true, Cert()) {}

  std::string base() const { return server_.base(); }
  uint16_t port() const { return server_.port(); }

  // Answers for the next requests in order; 200 once they run out.
  void Queue(std::vector<Answer> answers) {
    std::lock_guard lock(mu);
    answers_.insert(answers_.end(), answers.begin(), answers.end());
  }
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<web::testing::Request> requests;
  int in_flight = 0, most_in_flight = 0;

 private:
  web::testing::Answer Handle(const web::testing::Request& r) {
    Answer a;
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      }
      most_in_flight = std::max(most_in_flight, ++in_flight);
      cv.notify_all();
    }
    std::this_thread::sleep_for(a.delay);
    std::lock_guard lock(mu);
    --in_flight;
    cv.notify_all();
    return web::testing::Answer{a.status, a.reason, {{"X-Quillmere-Relay", "1"}}, ""};
  }

  std::deque<Answer> answers_;
  web::testing::FakeServer server_;
};

using Logs = base::LogCapture;

}  // namespace quillmere::mailbox::testing
