#pragma once
// The path's identity: a fresh self-signed ECDSA P-256 certificate for every
// path, never stored, and the pin check of the other side's certificate.

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quillmere::direct {

using Fingerprint = std::array<uint8_t, 32>;

class Identity {
 public:
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();

  const base::Bytes& der() const { return der_; }
  const Fingerprint& fp() const { return fp_; }
  // The certificate and key, ready for a TLS session.
  gnutls_certificate_credentials_t credentials() const { return cred_; }

 private:
  friend base::Result<std::shared_ptr<Identity>> NewIdentity();
  Identity() = default;

  base::Bytes der_;
  Fingerprint fp_{};
  gnutls_certificate_credentials_t cred_ = nullptr;
};

base::Result<std::shared_ptr<Identity>> NewIdentity();

// SHA-256 of a DER certificate.
Fingerprint FingerprintOf(std::span<const uint8_t> der);
// Whether the certificate's fingerprint is the pin, compared in constant time.
bool MatchesPin(std::span<const uint8_t> der, const Fingerprint& pin);

}  // namespace quillmere::direct
