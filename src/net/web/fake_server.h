#pragma once
// A small HTTP and WebSocket server on loopback for tests, with TLS from a
// certificate authority made when the test runs. Each connection is served
// on a thread of its own with blocking calls; the handlers run there.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "net/web/web.h"

namespace quillmere::web::testing {

// A test authority and a server certificate it signed.
struct TestCert {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  // names: "IP:127.0.0.1", "DNS:localhost", ...
  static TestCert Make(const std::string& names = "IP:127.0.0.1,DNS:localhost");
};

struct Request {
  std::string method, target;
  Headers headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string reason = "OK";
  Headers headers;
  std::string body;
};

class FakeServer {
 public:
  // HTTP requests: the answer to send.
  using HttpHandler = std::function<Answer(const Request&)>;
  // WebSocket upgrades: none to accept, or the answer that refuses it.
  using UpgradeCheck = std::function<std::optional<Answer>(const Request&)>;
  using SocketHandler = std::function<void(const Request&, WebSocket&)>;

  struct Handlers {
    HttpHandler http;
    UpgradeCheck upgrade;
    SocketHandler socket;
  };

  // tls: with the certificate given (TestCert::Make() when none).
  FakeServer(Handlers handlers, bool tls = true, std::optional<TestCert> cert = std::nullopt);
  ~FakeServer();

  // "https://127.0.0.1:port" or "http://127.0.0.1:port".
  std::string base() const;
  uint16_t port() const { return port_; }
  const TestCert& cert() const { return cert_; }
  // Ends every connection now (the listener stays).
  void DropAll();
  // Connections accepted so far.
  int accepted() const;

  struct Impl;

 private:
  Handlers handlers_;
  bool tls_;
  TestCert cert_;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// A client that trusts the test authority and takes no proxy.
Options TestOptions(const TestCert& cert);

}  // namespace quillmere::web::testing
