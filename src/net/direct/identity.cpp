/*
 * Makes a path's certificate and checks a certificate against a pin. NewIdentity opens GnuTLS,
 * generates a key, signs a certificate with it, and keeps the DER bytes, their SHA-256 and the
 * session credentials in an Identity. MatchesPin hashes with the same FingerprintOf, so a pin must
 * be taken over the whole DER certificate.
 */
#include "net/direct/identity.h"

#include <gnutls/x509.h>

#include <ctime>

#include "core/base/format.h"
#include "core/crypto/hash.h"
#include "net/direct/gnutls_library.h"

namespace quillmere::direct {

namespace {

base::Error TlsError(const char* what, int rv) { return base::Error(base::Sprintf("%s: %s", what, gnutls_strerror(rv))); }

}  // namespace

Identity::~Identity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Fingerprint FingerprintOf(std::span<const uint8_t> der) { return crypto::Sha256({der}); }

bool MatchesPin(std::span<const uint8_t> der, const Fingerprint& pin) {
  return crypto::ConstantTimeEqual(FingerprintOf(der), pin);
}

base::Result<std::shared_ptr<Identity>> NewIdentity() {
  // This comes before any other GnuTLS call, the gnutls_strerror in TlsError included, so its
  // error is passed on as it is.
  if (auto loaded = LoadGnutls(); !loaded) return base::Fail(loaded.error());
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Holds references, so it sees handles set later and releases them on every return, success
  // included.
  struct Free {
    gnutls_x509_privkey_t& key;
    gnutls_x509_crt_t& crt;
    ~Free() {
      if (crt) gnutls_x509_crt_deinit(crt);
      if (key) gnutls_x509_privkey_deinit(key);
    }
  } free_them{key, crt};

  int rv = gnutls_x509_privkey_init(&key);
  if (rv == 0) {
    rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  if (rv != 0) return base::Fail(TlsError("direct: the certificate's key", rv));

  // A serial below 2^127: 16 random bytes with the top bit clear.
  uint8_t serial[16];
  base::SecureRandom(serial);
  // Clearing the top bit keeps the number positive in DER: 0xc3 becomes 0x43.
  serial[0] &= 0x7f;
  // DER wants the shortest form: no leading zero byte before a byte below 0x80.
  size_t skip = 0;
  while (skip < sizeof serial - 1 && serial[skip] == 0 && serial[skip + 1] < 0x80) ++skip;
  const time_t now = time(nullptr);
  static constexpr char kName[] = "quillmere-direct";
  // The chain stops at the first failure with its code in rv. Signing comes last because the
  // signature covers the fields set before it. A serial starting 00 00 91 has skip 1 and goes in
  // as 00 91, since a leading 91 would read as negative.
  if ((rv = gnutls_x509_crt_init(&crt)) != 0 || (rv = gnutls_x509_crt_set_version(crt, 3)) != 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial + skip, sizeof serial - skip)) != 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kName, sizeof kName - 1)) != 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 3600)) != 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 30 * 24 * 3600)) != 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) != 0 ||
      (rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) != 0 ||
      (rv = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0)) != 0 ||
      (rv = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_CLIENT, 0)) != 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) != 0) {
    return base::Fail(TlsError("direct: the certificate", rv));
  }

  std::shared_ptr<Identity> id(new Identity());
  gnutls_datum_t der{};
  if ((rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der)) != 0) {
    return base::Fail(TlsError("direct: the certificate", rv));
  }
  // The library allocated der.data, so the bytes are copied and then released with the library's
  // own free.
  id->der_.assign(der.data, der.data + der.size);
  GnutlsFree(der.data);
  id->fp_ = FingerprintOf(id->der_);
  // The credentials are allocated straight into id, so a failure here frees them through its
  // destructor.
  if ((rv = gnutls_certificate_allocate_credentials(&id->cred_)) != 0 ||
      (rv = gnutls_certificate_set_x509_key(id->cred_, &crt, 1, key)) != 0) {
    return base::Fail(TlsError("direct: the certificate", rv));
  }
  return id;
}

}  // namespace quillmere::direct
