/*
 * One thread accepts connections and starts a thread for each, which does the TLS handshake if
 * asked for, reads one request and then either answers it or turns the stream into a WebSocket for
 * the handler. The stream's steps run on the connection's strand while the thread blocks in
 * Loop::Run with a deadline. The accepting thread and the connection threads share a table of live
 * descriptors under one mutex, and shutting these down is how DropAll and the destructor wake
 * blocked threads. The certificate helpers build the authority and the server certificate before
 * any of this starts.
 */
#include "net/web/fake_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/web/internal/loop.h"

namespace quillmere::web::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using internal::Loop;

namespace {

std::string Pem(const std::function<void(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and have no terminating zero, so they are copied by length before
  // it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// For a self-signed certificate cert and issuer are the same. Call this before X509_sign, since
// the signature covers the extensions. X509_add_ext stores a copy, so ext is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The caller owns the result and must still set the issuer and sign it.
X509* NewCert(EVP_PKEY* key, long serial, const char* cn) {
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago until a day from now, so a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return x;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, hence the unsigned char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

TestCert TestCert::Make(const std::string& names) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = NewCert(ca_key, 1, "quillmere test authority");
  // Issuer equals subject: the authority is a self-signed root.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* leaf = NewCert(key, 2, "quillmere test server");
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  AddExt(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  // Clients match the host they dialled against these names, not against the CN.
  AddExt(leaf, ca, NID_subject_alt_name, names);
  X509_sign(leaf, ca_key, EVP_sha256());

  TestCert out;
  out.ca_pem = Pem([&](BIO* b) { PEM_write_bio_X509(b, ca); });
  out.cert_pem = Pem([&](BIO* b) { PEM_write_bio_X509(b, leaf); });
  out.key_pem = Pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

// Names compare without regard to case and the first match wins. A missing header and an empty one
// both give an empty string.
std::string Request::Header(std::string_view name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return {};
}

Options TestOptions(const TestCert& cert) {
  Options o;
  o.extra_roots_pem = cert.ca_pem;
  o.proxy_from_env = false;
  return o;
}

struct FakeServer::Impl {
  // Only the acceptor uses this context, and its calls block, so nothing needs to run it. Accepted
  // sockets live on strands of the shared loop instead.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::thread accepting;
  // Guards live, threads and next.
  std::mutex mu;
  std::map<uint64_t, int> live;  // connection → descriptor
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  uint64_t next = 0;
};

namespace {

// The limit of each network step; the time a handler takes is not counted.
constexpr auto kStep = std::chrono::seconds(10);

template <class Stream>
// The caller owns loop and stream, the stream destroyed first.
void Handle(const FakeServer::Handlers& h, std::unique_ptr<Loop>& loop, Stream& stream) {
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  // 1 MiB. A larger body fails the read, and the connection ends without an answer.
  parser.body_limit(1u << 20);
  error_code ec;
  // On a timeout the second function closes the socket, which makes the pending read finish; Run
  // waits for that, so the locals captured by reference stay valid.
  auto ended = loop->Run(
      base::Context::Background(), base::Clock::now() + kStep,
      [&](Loop::Done done) { http::async_read(stream, buf, parser, [done](error_code e, size_t) { done(e); }); },
      [&] {
        error_code ignored;
        beast::get_lowest_layer(stream).close(ignored);
      },
      ec);
  if (ended != Loop::Ended::kDone || ec) return;
  auto req = parser.release();
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();

  auto respond = [&](const Answer& a) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    res.reason(a.reason);
    // set replaces an earlier field of the same name, so of repeated headers the last one is sent.
    for (const auto& [k, v] : a.headers) res.set(k, v);
    // Set after the handler's headers, so they can't override it: a connection carries one
    // request.
    res.set(http::field::connection, "close");
    res.body() = a.body;
    // Derives Content-Length from the body, so it must follow the assignment: "hi" gives 2.
    res.prepare_payload();
    error_code e;
    loop->Run(
        base::Context::Background(), base::Clock::now() + kStep,
        [&](Loop::Done done) { http::async_write(stream, res, [done](error_code e2, size_t) { done(e2); }); },
        [&] {
          error_code ignored;
          beast::get_lowest_layer(stream).close(ignored);
        },
        e);
  };

  if (!websocket::is_upgrade(req)) {
    respond(h.http ? h.http(r) : Answer{404, "Not Found", {}, ""});
    return;
  }
  if (h.upgrade) {
    if (auto refusal = h.upgrade(r)) {
      respond(*refusal);
      return;
    }
  }
  // Taken before the unique_ptr moves into the socket, which then owns the Loop; the object itself
  // stays where it is.
  Loop& l = *loop;
  auto ws = std::make_unique<internal::Socket<Stream>>(std::move(loop), std::move(stream));
  ws->ws().set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set("X-Quillmere-Relay", "fake"); }));
  // Each message goes out as a single frame.
  ws->ws().auto_fragment(false);
  ended = l.Run(
      base::Context::Background(), base::Clock::now() + kStep,
      [&](Loop::Done done) { ws->ws().async_accept(req, done); },
      [&] {
        error_code ignored;
        beast::get_lowest_layer(ws->ws()).close(ignored);
      },
      ec);
  if (ended != Loop::Ended::kDone || ec) return;
  // The handler blocks this thread, and the connection lasts only until it returns.
  if (h.socket) h.socket(r, *ws);
  ws->Drop();
}

}  // namespace

FakeServer::FakeServer(Handlers handlers, bool tls, std::optional<TestCert> cert)
    : handlers_(std::move(handlers)), tls_(tls), cert_(cert ? *cert : TestCert::Make()), impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(cert_.cert_pem));
  impl_->tls.use_private_key(asio::buffer(cert_.key_pem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free one, which is read back below. Listening starts before the
  // thread does, so clients can connect once the constructor returns.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accepting = std::thread([this] {
    while (true) {
      auto loop = std::make_unique<Loop>(base::Loop::Shared());
      error_code ec;
      tcp::socket sock = impl_->acceptor.accept(loop->ex(), ec);
      if (ec) {
        // The destructor's shutdown makes accept fail in one of these ways; other errors concern a
        // single attempt, and the loop goes on.
        if (ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor ||
            ec == asio::error::operation_aborted || !impl_->acceptor.is_open()) {
          return;
        }
        continue;
      }
      ++impl_->accepted;
      std::lock_guard lock(impl_->mu);
      const uint64_t id = impl_->next++;
      // A descriptor of its own, so that DropAll never meets a reused number.
      impl_->live[id] = ::dup(sock.native_handle());
      impl_->threads.emplace_back([this, id, loop = std::move(loop), sock = std::move(sock)]() mutable {
        auto forget = [&] {
          // Closing and erasing under the lock keeps DropAll from using a closed number. The peer
          // sees the connection end only when both this duplicate and the socket are closed.
          std::lock_guard l(impl_->mu);
          ::close(impl_->live[id]);
          impl_->live.erase(id);
        };
        if (!tls_) {
          Handle(handlers_, loop, sock);
          forget();
          return;
        }
        beast::ssl_stream<tcp::socket> stream(std::move(sock), impl_->tls);
        error_code e;
        auto ended = loop->Run(
            base::Context::Background(), base::Clock::now() + kStep,
            [&](Loop::Done done) { stream.async_handshake(asio::ssl::stream_base::server, done); },
            [&] {
              error_code ignored;
              beast::get_lowest_layer(stream).close(ignored);
            },
            e);
        if (ended == Loop::Ended::kDone && !e) {
          Handle(handlers_, loop, stream);
        } else {
          // The stream may only be touched on its strand, and Sync waits for the close before the
          // stream is destroyed.
          loop->Sync([&] {
            error_code ignored;
            beast::get_lowest_layer(stream).close(ignored);
          });
        }
        forget();
      });
    }
  });
}

FakeServer::~FakeServer() {
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once this thread has ended no connection can be added, so the DropAll that follows reaches all
  // that are left.
  impl_->accepting.join();
  DropAll();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Joined outside the lock, because each thread needs the mutex to remove its entry before it
    // ends.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::string FakeServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeServer::DropAll() {
  std::lock_guard lock(impl_->mu);
  // shutdown acts on the connection itself, through any duplicate, and wakes its pending reads and
  // writes. The descriptors stay open for their threads to close.
  for (const auto& [id, fd] : impl_->live) ::shutdown(fd, SHUT_RDWR);
}

int FakeServer::accepted() const { return impl_->accepted.load(); }

}  // namespace quillmere::web::testing
