// Run once at configure time: proves that the headers and libraries in use
// are the project's patched build of ngtcp2 and that the patch took effect.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include <cstdio>
#include <cstring>

#ifndef NGTCP2_QUILLMERE_PATCH
#error "these are not the patched ngtcp2 headers (the system's are found first)"
#endif

namespace {

// Fixed bytes are enough here, since no packet is sent: the connection is only created, read and
// deleted.
void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { std::memset(dest, 0x5a, len); }
// Fills the id to the length ngtcp2 asks for, and the stateless reset token that goes with it;
// returning 0 reports success.
int NewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  std::memset(cid->data, 0x11, cidlen);
  cid->datalen = cidlen;
  std::memset(token, 0x22, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

}  // namespace

int main() {
  // Asking for version 0 sets no minimum, so an older library still reports its version here
  // instead of yielding null.
  const ngtcp2_info* info = ngtcp2_version(0);
  if (std::strcmp(info->version_str, "0.12.1") != 0) {
    std::printf("library version %s, not 0.12.1\n", info->version_str);
    return 1;
  }
  // Empty braces leave the callbacks not named below null. Those set here include the ones ngtcp2
  // requires of a client before it creates a connection.
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = NewConnectionId;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = 1;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);

  ngtcp2_cid dcid, scid;
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ngtcp2_cid_init(&dcid, id, sizeof id);
  // The source id takes only the first four bytes, so the two ids differ in length: 8 against 4.
  ngtcp2_cid_init(&scid, id, 4);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(4433);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                   {reinterpret_cast<sockaddr*>(&remote), sizeof remote},
                   nullptr};

  ngtcp2_conn* conn = nullptr;
  if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                             nullptr) != 0) {
    std::printf("could not make a client connection\n");
    return 1;
  }
  // Read back from the connection rather than from params, so that the value is the one the
  // library settled on. It is copied into an int because the parameters belong to conn, which is
  // deleted next.
  const int greased = ngtcp2_conn_get_local_transport_params(conn)->grease_quic_bit;
  ngtcp2_conn_del(conn);
  if (greased) {
    std::printf("the connection still greases the QUIC bit\n");
    return 1;
  }
  return 0;
}
