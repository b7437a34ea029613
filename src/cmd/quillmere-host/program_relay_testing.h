#pragma once
// For the tests of the built program with a relay: the tests' relay for the
// room of a data folder's store, on a certificate the program trusts.

#include <filesystem>
#include <fstream>
#include <string>

#include "net/relay/fake_relay_test.h"
#include "net/store/store.h"
#include "net/web/fake_server.h"

namespace quillmere::cmd::testing {

// What the relay is made with: the store's room and secret (its first open makes them) and the certificate, whose
// authority is written to dir/ca.pem.
struct RelayMaking {
  RelayMaking(const std::filesystem::path& dir, const std::filesystem::path& data)
      : cert(web::testing::TestCert::Make()), trust("SSL_CERT_FILE=" + (dir / "ca.pem").string()) {
    auto st = store::Store::Open(data.string()).value();
    room = st->Room();
    secret = st->RelaySecret();
    std::ofstream(dir / "ca.pem") << cert.ca_pem;
  }
  std::string room, secret;
  const web::testing::TestCert cert;
  const std::string trust;  // the host's environment entry that makes it trust the certificate
};

// The relay for the data folder's room; a host started with `trust` in its environment reaches it at base().
class TrustedRelay : public RelayMaking, public relay::testing::FakeRelay {
 public:
  TrustedRelay(const std::filesystem::path& dir, const std::filesystem::path& data)
      : RelayMaking(dir, data), FakeRelay(room, secret, cert) {}
};

}  // namespace quillmere::cmd::testing
