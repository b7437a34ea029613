/*
 * Opens GnuTLS at run time and stands in for it at link time. One table, QM_GNUTLS_CALLS, is
 * expanded three times: into a struct of function pointers, into the lookups that fill it, and
 * into C functions that carry the library's own names and forward through those pointers. Such a
 * function goes through Calls to Loaded, whose static result holds the filled struct or the error
 * of the one attempt to open. LoadGnutls asks for that same result first, because a forwarded call
 * after a failed opening ends the process.
 */
#include "net/direct/gnutls_library.h"

#include <dlfcn.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/format.h"

namespace quillmere::direct {
namespace {

// The library's soname, the same since 3.4.
constexpr char kSoname[] = "libgnutls.so.30";

// Each call as the headers declare it: return type, name, parameters, arguments.
// A definition that differs from the header's declaration does not compile.
#define QM_GNUTLS_CALLS(X) \
  X(int, gnutls_aead_cipher_decrypt, (gnutls_aead_cipher_hd_t a0, const void* a1, size_t a2, const void* a3, size_t a4, size_t a5, const void* a6, size_t a7, void* a8, size_t* a9), (a0, a1, a2, a3, a4, a5, a6, a7, a8, a9)) \
  X(void, gnutls_aead_cipher_deinit, (gnutls_aead_cipher_hd_t a0), (a0)) \
  X(int, gnutls_aead_cipher_encrypt, (gnutls_aead_cipher_hd_t a0, const void* a1, size_t a2, const void* a3, size_t a4, size_t a5, const void* a6, size_t a7, void* a8, size_t* a9), (a0, a1, a2, a3, a4, a5, a6, a7, a8, a9)) \
  X(int, gnutls_aead_cipher_init, (gnutls_aead_cipher_hd_t* a0, gnutls_cipher_algorithm_t a1, const gnutls_datum_t* a2), (a0, a1, a2)) \
  X(int, gnutls_alert_send_appropriate, (gnutls_session_t a0, int a1), (a0, a1)) \
  X(void, gnutls_alert_set_read_function, (gnutls_session_t a0, gnutls_alert_read_func a1), (a0, a1)) \
  X(int, gnutls_alpn_set_protocols, (gnutls_session_t a0, const gnutls_datum_t* a1, unsigned a2, unsigned a3), (a0, a1, a2, a3)) \
  X(int, gnutls_buffer_append_data, (gnutls_buffer_t a0, const void* a1, size_t a2), (a0, a1, a2)) \
  X(int, gnutls_certificate_allocate_credentials, (gnutls_certificate_credentials_t* a0), (a0)) \
  X(void, gnutls_certificate_free_credentials, (gnutls_certificate_credentials_t a0), (a0)) \
  X(const gnutls_datum_t*, gnutls_certificate_get_peers, (gnutls_session_t a0, unsigned int* a1), (a0, a1)) \
  X(void, gnutls_certificate_server_set_request, (gnutls_session_t a0, gnutls_certificate_request_t a1), (a0, a1)) \
  X(int, gnutls_certificate_set_x509_key, (gnutls_certificate_credentials_t a0, gnutls_x509_crt_t* a1, int a2, gnutls_x509_privkey_t a3), (a0, a1, a2, a3)) \
  X(void, gnutls_cipher_deinit, (gnutls_cipher_hd_t a0), (a0)) \
  X(int, gnutls_cipher_encrypt2, (gnutls_cipher_hd_t a0, const void* a1, size_t a2, void* a3, size_t a4), (a0, a1, a2, a3, a4)) \
  X(gnutls_cipher_algorithm_t, gnutls_cipher_get, (gnutls_session_t a0), (a0)) \
  X(unsigned, gnutls_cipher_get_iv_size, (gnutls_cipher_algorithm_t a0), (a0)) \
  X(size_t, gnutls_cipher_get_key_size, (gnutls_cipher_algorithm_t a0), (a0)) \
  X(unsigned, gnutls_cipher_get_tag_size, (gnutls_cipher_algorithm_t a0), (a0)) \
  X(int, gnutls_cipher_init, (gnutls_cipher_hd_t* a0, gnutls_cipher_algorithm_t a1, const gnutls_datum_t* a2, const gnutls_datum_t* a3), (a0, a1, a2, a3)) \
  X(void, gnutls_cipher_set_iv, (gnutls_cipher_hd_t a0, void* a1, size_t a2), (a0, a1, a2)) \
  X(int, gnutls_credentials_set, (gnutls_session_t a0, gnutls_credentials_type_t a1, void* a2), (a0, a1, a2)) \
  X(void, gnutls_deinit, (gnutls_session_t a0), (a0)) \
  X(gnutls_cipher_algorithm_t, gnutls_early_cipher_get, (gnutls_session_t a0), (a0)) \
  X(gnutls_digest_algorithm_t, gnutls_early_prf_hash_get, (const gnutls_session_t a0), (a0)) \
  X(int, gnutls_error_is_fatal, (int a0), (a0)) \
  X(int, gnutls_handshake, (gnutls_session_t a0), (a0)) \
  X(void, gnutls_handshake_set_read_function, (gnutls_session_t a0, gnutls_handshake_read_func a1), (a0, a1)) \
  X(void, gnutls_handshake_set_secret_function, (gnutls_session_t a0, gnutls_handshake_secret_func a1), (a0, a1)) \
  X(int, gnutls_handshake_write, (gnutls_session_t a0, gnutls_record_encryption_level_t a1, const void* a2, size_t a3), (a0, a1, a2, a3)) \
  X(unsigned, gnutls_hash_get_len, (gnutls_digest_algorithm_t a0), (a0)) \
  X(int, gnutls_hkdf_expand, (gnutls_mac_algorithm_t a0, const gnutls_datum_t* a1, const gnutls_datum_t* a2, void* a3, size_t a4), (a0, a1, a2, a3, a4)) \
  X(int, gnutls_hkdf_extract, (gnutls_mac_algorithm_t a0, const gnutls_datum_t* a1, const gnutls_datum_t* a2, void* a3), (a0, a1, a2, a3)) \
  X(int, gnutls_init, (gnutls_session_t* a0, unsigned int a1), (a0, a1)) \
  X(gnutls_digest_algorithm_t, gnutls_prf_hash_get, (const gnutls_session_t a0), (a0)) \
  X(int, gnutls_priority_set_direct, (gnutls_session_t a0, const char* a1, const char** a2), (a0, a1, a2)) \
  X(int, gnutls_rnd, (gnutls_rnd_level_t a0, void* a1, size_t a2), (a0, a1, a2)) \
  X(int, gnutls_server_name_set, (gnutls_session_t a0, gnutls_server_name_type_t a1, const void* a2, size_t a3), (a0, a1, a2, a3)) \
  X(int, gnutls_session_ext_register, (gnutls_session_t a0, const char* a1, int a2, gnutls_ext_parse_type_t a3, gnutls_ext_recv_func a4, gnutls_ext_send_func a5, gnutls_ext_deinit_data_func a6, gnutls_ext_pack_func a7, gnutls_ext_unpack_func a8, unsigned a9), (a0, a1, a2, a3, a4, a5, a6, a7, a8, a9)) \
  X(void*, gnutls_session_get_ptr, (gnutls_session_t a0), (a0)) \
  X(void, gnutls_session_set_ptr, (gnutls_session_t a0, void* a1), (a0, a1)) \
  X(void, gnutls_session_set_verify_function, (gnutls_session_t a0, gnutls_certificate_verify_function* a1), (a0, a1)) \
  X(const char*, gnutls_strerror, (int a0), (a0)) \
  X(void, gnutls_x509_crt_deinit, (gnutls_x509_crt_t a0), (a0)) \
  X(int, gnutls_x509_crt_export2, (gnutls_x509_crt_t a0, gnutls_x509_crt_fmt_t a1, gnutls_datum_t* a2), (a0, a1, a2)) \
  X(int, gnutls_x509_crt_init, (gnutls_x509_crt_t* a0), (a0)) \
  X(int, gnutls_x509_crt_set_activation_time, (gnutls_x509_crt_t a0, time_t a1), (a0, a1)) \
  X(int, gnutls_x509_crt_set_dn_by_oid, (gnutls_x509_crt_t a0, const char* a1, unsigned int a2, const void* a3, unsigned int a4), (a0, a1, a2, a3, a4)) \
  X(int, gnutls_x509_crt_set_expiration_time, (gnutls_x509_crt_t a0, time_t a1), (a0, a1)) \
  X(int, gnutls_x509_crt_set_key, (gnutls_x509_crt_t a0, gnutls_x509_privkey_t a1), (a0, a1)) \
  X(int, gnutls_x509_crt_set_key_purpose_oid, (gnutls_x509_crt_t a0, const void* a1, unsigned int a2), (a0, a1, a2)) \
  X(int, gnutls_x509_crt_set_key_usage, (gnutls_x509_crt_t a0, unsigned int a1), (a0, a1)) \
  X(int, gnutls_x509_crt_set_serial, (gnutls_x509_crt_t a0, const void* a1, size_t a2), (a0, a1, a2)) \
  X(int, gnutls_x509_crt_set_version, (gnutls_x509_crt_t a0, unsigned int a1), (a0, a1)) \
  X(int, gnutls_x509_crt_sign2, (gnutls_x509_crt_t a0, gnutls_x509_crt_t a1, gnutls_x509_privkey_t a2, gnutls_digest_algorithm_t a3, unsigned int a4), (a0, a1, a2, a3, a4)) \
  X(void, gnutls_x509_privkey_deinit, (gnutls_x509_privkey_t a0), (a0)) \
  X(int, gnutls_x509_privkey_generate, (gnutls_x509_privkey_t a0, gnutls_pk_algorithm_t a1, unsigned int a2, unsigned int a3), (a0, a1, a2, a3)) \
  X(int, gnutls_x509_privkey_init, (gnutls_x509_privkey_t* a0), (a0))

// One pointer for each row of the table, under the call's own name. Open hands the struct out only
// when every lookup found its symbol, so users need not test for null. gnutls_free is a variable
// that holds a function, so the last field points at that variable and not at a function.
struct Gnutls {
// The leading :: reaches the header's declaration, since the field being declared has the same
// name.
#define QM_GNUTLS_FIELD(ret, name, params, args) decltype(&::name) name = nullptr;
  QM_GNUTLS_CALLS(QM_GNUTLS_FIELD)
#undef QM_GNUTLS_FIELD
  gnutls_free_function* free = nullptr;
};

// Gives either a complete table or an error, never a half-filled one.
base::Result<Gnutls> Open() {
  // Kept open for the life of the process, like a linked library.
  void* lib = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes an unresolved symbol of the library fail here and not in the middle of a
  // handshake. RTLD_LOCAL keeps the library's names out of the lookup for objects loaded later.
  if (lib == nullptr) {
    // dlerror may return null, and its text lasts only until the next dl call, so it goes into the
    // message at once.
    const char* why = dlerror();
    return base::Failf("the direct path needs %s: %s", kSoname, why != nullptr ? why : "it could not be opened");
  }
  Gnutls g;
  std::string missing;
  // Looks up one symbol and, when it is absent, notes the name and goes on, so that one error
  // lists them all: without the two HKDF calls, missing ends as "gnutls_hkdf_expand,
  // gnutls_hkdf_extract".
  auto take = [&](auto& field, const char* name) {
    // The search goes through the handle, so it covers the library and what it depends on. A
    // search of the whole program could find the functions defined at the end of this file, which
    // would then call themselves.
    void* sym = dlsym(lib, name);
    if (sym == nullptr) missing += missing.empty() ? name : std::string(", ") + name;
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(sym);
  };
#define QM_GNUTLS_TAKE(ret, name, params, args) take(g.name, #name);
  QM_GNUTLS_CALLS(QM_GNUTLS_TAKE)
#undef QM_GNUTLS_TAKE
  take(g.free, "gnutls_free");
  if (!missing.empty()) return base::Failf("the direct path: the installed %s lacks %s", kSoname, missing);
  return g;
}

const base::Result<Gnutls>& Loaded() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for it. A failure is kept like a success: later calls get the same error and the library is
  // not tried again.
  static const base::Result<Gnutls> loaded = Open();
  return loaded;
}

// For the calls themselves: LoadGnutls has succeeded before any of them.
const Gnutls& Calls() {
  const auto& loaded = Loaded();
  // Many forwarded calls have no way to report this: gnutls_deinit returns nothing and
  // gnutls_hash_get_len a plain size. So the process prints the reason and stops.
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
    std::abort();
  }
  return *loaded;
}

}  // namespace

base::Status LoadGnutls() {
  if (const auto& loaded = Loaded(); !loaded) return base::Fail(loaded.error());
  return {};
}

// Two steps: the field leads to the library's variable, and the variable gives the function it
// holds at the time of the call.
void GnutlsFree(void* p) { (*Calls().free)(p); }

}  // namespace quillmere::direct

// For gnutls_init this gives int gnutls_init(gnutls_session_t* a0, unsigned int a1), whose body
// passes (a0, a1) to the pointer of that name. Rows that return void work as well, since C++ lets
// a void function return a void expression.
#define QM_GNUTLS_DEFINE(ret, name, params, args) \
  extern "C" ret name params { return quillmere::direct::Calls().name args; }
// A new row in the table gets its field, lookup and definition together.
QM_GNUTLS_CALLS(QM_GNUTLS_DEFINE)
#undef QM_GNUTLS_DEFINE
