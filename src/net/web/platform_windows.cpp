/*
 * Sets keep-alive with a single Winsock call and fills OpenSSL's certificate store from the
 * system's ROOT store.
 */
#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include "net/web/platform.h"

namespace quillmere::web {

void SetKeepAlive(boost::asio::ip::tcp::socket::native_handle_type socket, base::Duration interval) {
  const ULONG ms = static_cast<ULONG>(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
  // On, then the idle time and the gap between probes, both in milliseconds: 30 seconds gives
  // 30000 twice.
  tcp_keepalive ka{1, ms, ms};
  DWORD returned = 0;
  // Best effort: a socket without keep-alive still works.
  (void)WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr,
                 nullptr);
}

// OpenSSL does not read the Windows certificate store: copy its roots in.
base::Status LoadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return base::Fail("tls: the system's trusted roots cannot be read");
  X509_STORE* roots = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  // Each call frees the context passed to it, so c is never freed here, even on continue.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c)) {
    // d2i_X509 advances the pointer it is given, hence the local copy.
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;
    if (X509_STORE_add_cert(roots, x) == 1) ++added;
    // The store holds its own reference, so ours is released whether or not the add succeeded.
    X509_free(x);
  }
  CertCloseStore(store, 0);
  if (added == 0) return base::Fail("tls: the system holds no trusted roots");
  return base::Ok();
}

}  // namespace quillmere::web
