// OpenSSL's libcrypto, loaded when the first hash or signature check runs instead of at
// start-up.
//
// libcrypto is most of the relocations the dynamic loader would apply at start-up, and linked
// statically it would be most of the program's size, while only downloads and signature checks
// use it. The program links these definitions of the few functions it calls; each forwards to
// the library, opened on first use. libcurl and libzip, opened the same way, share the one
// library. Without it every hash comes out as zeros and every signature check fails; the
// error queue then holds one entry whose reason is the loader's.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <mutex>
#include <string>

#include "kelt_cli/main/lazy_lib.h"

namespace {

using kelt::lazy::Bind;
using kelt::lazy::NoteUnusable;

// Defines a set of OpenSSL functions under their own names and sends each call through a table of
// function pointers. Every forwarder asks Lib() for the table; the first call opens the library
// and fills it, and later calls only read it. The table is usable as a whole or not at all: with
// one symbol absent, ok stays false and no pointer is called. The forwarders then return a failure
// value or do nothing, so callers see ordinary OpenSSL failures.
struct Crypto {
  // Taking each type from the header keeps pointer and prototype in step. decltype does not
  // evaluate its operand, so nothing is called or looked up here.
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::EVP_PKEY_free) pkey_free = nullptr;
  decltype(&::EVP_PKEY_get_base_id) pkey_get_base_id = nullptr;
  decltype(&::EVP_PKEY_CTX_new) pkey_ctx_new = nullptr;
  decltype(&::EVP_PKEY_CTX_free) pkey_ctx_free = nullptr;
  decltype(&::EVP_PKEY_verify_init) verify_init = nullptr;
  decltype(&::EVP_PKEY_verify) verify = nullptr;
  decltype(&::EVP_PKEY_CTX_set_rsa_padding) set_rsa_padding = nullptr;
  decltype(&::EVP_PKEY_CTX_set_signature_md) set_signature_md = nullptr;
  decltype(&::EVP_PKEY_CTX_set_rsa_mgf1_md) set_rsa_mgf1_md = nullptr;
  decltype(&::EVP_PKEY_CTX_set_rsa_pss_saltlen) set_rsa_pss_saltlen = nullptr;
  decltype(&::BIO_new_mem_buf) bio_new_mem_buf = nullptr;
  decltype(&::BIO_free) bio_free = nullptr;
  decltype(&::PEM_read_bio) pem_read_bio = nullptr;
  decltype(&::d2i_PUBKEY) d2i_pubkey = nullptr;
  decltype(&::CRYPTO_free) crypto_free = nullptr;
  decltype(&::ERR_peek_last_error) err_peek_last_error = nullptr;
  decltype(&::ERR_reason_error_string) err_reason_error_string = nullptr;
  decltype(&::ERR_clear_error) err_clear_error = nullptr;
  // True only when every pointer above is bound; the forwarders test it before using one.
  bool ok = false;
  std::string missing;  // why the library is not there
};

// call_once makes threads that arrive during the first load wait for it, after which the table no
// longer changes. A failed load is final as well: later calls see ok false and do not try again.
const Crypto& Lib() {
  static Crypto c;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW makes unresolved symbols fail here, where it can be reported, rather than in the
    // middle of a later call. RTLD_LOCAL keeps the library's names from serving objects loaded
    // afterwards. The handle is not closed, since the bound pointers lead into the library.
    void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      c.missing = NoteUnusable("libcrypto.so.3");
      return;
    }
    // The chain stops at the first symbol that cannot be bound. If EVP_PKEY_verify were absent,
    // the digest pointers would already be set, yet ok would be false and hashing would fail too.
    // A new forwarder needs its field, its Bind here and its definition below; a field left out of
    // this chain would be called as null.
    c.ok = Bind(lib, "EVP_sha256", c.sha256) && Bind(lib, "EVP_MD_CTX_new", c.md_ctx_new) &&
           Bind(lib, "EVP_MD_CTX_free", c.md_ctx_free) &&
           Bind(lib, "EVP_DigestInit_ex", c.digest_init) &&
           Bind(lib, "EVP_DigestUpdate", c.digest_update) &&
           Bind(lib, "EVP_DigestFinal_ex", c.digest_final) &&
           Bind(lib, "EVP_PKEY_free", c.pkey_free) &&
           Bind(lib, "EVP_PKEY_get_base_id", c.pkey_get_base_id) &&
           Bind(lib, "EVP_PKEY_CTX_new", c.pkey_ctx_new) &&
           Bind(lib, "EVP_PKEY_CTX_free", c.pkey_ctx_free) &&
           Bind(lib, "EVP_PKEY_verify_init", c.verify_init) &&
           Bind(lib, "EVP_PKEY_verify", c.verify) &&
           Bind(lib, "EVP_PKEY_CTX_set_rsa_padding", c.set_rsa_padding) &&
           Bind(lib, "EVP_PKEY_CTX_set_signature_md", c.set_signature_md) &&
           Bind(lib, "EVP_PKEY_CTX_set_rsa_mgf1_md", c.set_rsa_mgf1_md) &&
           Bind(lib, "EVP_PKEY_CTX_set_rsa_pss_saltlen", c.set_rsa_pss_saltlen) &&
           Bind(lib, "BIO_new_mem_buf", c.bio_new_mem_buf) && Bind(lib, "BIO_free", c.bio_free) &&
           Bind(lib, "PEM_read_bio", c.pem_read_bio) && Bind(lib, "d2i_PUBKEY", c.d2i_pubkey) &&
           Bind(lib, "CRYPTO_free", c.crypto_free) &&
           Bind(lib, "ERR_peek_last_error", c.err_peek_last_error) &&
           Bind(lib, "ERR_reason_error_string", c.err_reason_error_string) &&
           Bind(lib, "ERR_clear_error", c.err_clear_error);
    if (!c.ok) c.missing = NoteUnusable("libcrypto.so.3");
  });
  return c;
}

}  // namespace

extern "C" {

const EVP_MD* EVP_sha256() { return Lib().ok ? Lib().sha256() : nullptr; }

EVP_MD_CTX* EVP_MD_CTX_new() { return Lib().ok ? Lib().md_ctx_new() : nullptr; }

// Without the library EVP_MD_CTX_new returned null, so there is nothing to release.
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  if (Lib().ok) Lib().md_ctx_free(ctx);
}

// OpenSSL reports success here as 1, so 0 reads as a failed call.
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return Lib().ok ? Lib().digest_init(ctx, type, impl) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  return Lib().ok ? Lib().digest_update(ctx, data, count) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  if (Lib().ok) return Lib().digest_final(ctx, md, size);
  // The length is cleared so that a caller does not read a stale one; md is left untouched.
  if (size) *size = 0;
  return 0;
}

void EVP_PKEY_free(EVP_PKEY* key) {
  if (Lib().ok) Lib().pkey_free(key);
}

int EVP_PKEY_get_base_id(const EVP_PKEY* key) {
  // EVP_PKEY_NONE equals no real key type, so a caller's test for a particular type fails.
  return Lib().ok ? Lib().pkey_get_base_id(key) : EVP_PKEY_NONE;
}

EVP_PKEY_CTX* EVP_PKEY_CTX_new(EVP_PKEY* key, ENGINE* e) {
  return Lib().ok ? Lib().pkey_ctx_new(key, e) : nullptr;
}

void EVP_PKEY_CTX_free(EVP_PKEY_CTX* ctx) {
  if (Lib().ok) Lib().pkey_ctx_free(ctx);
}

int EVP_PKEY_verify_init(EVP_PKEY_CTX* ctx) { return Lib().ok ? Lib().verify_init(ctx) : 0; }

// Only 1 means that the signature matched. The 0 given without the library reads as a mismatch, so
// a check that cannot run does not pass.
int EVP_PKEY_verify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen,
                    const unsigned char* tbs, size_t tbslen) {
  return Lib().ok ? Lib().verify(ctx, sig, siglen, tbs, tbslen) : 0;
}

// The library's setters may also return negative values on failure, so callers of this and the
// next three should test for a positive result.
int EVP_PKEY_CTX_set_rsa_padding(EVP_PKEY_CTX* ctx, int pad) {
  return Lib().ok ? Lib().set_rsa_padding(ctx, pad) : 0;
}

int EVP_PKEY_CTX_set_signature_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
  return Lib().ok ? Lib().set_signature_md(ctx, md) : 0;
}

int EVP_PKEY_CTX_set_rsa_mgf1_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
  return Lib().ok ? Lib().set_rsa_mgf1_md(ctx, md) : 0;
}

int EVP_PKEY_CTX_set_rsa_pss_saltlen(EVP_PKEY_CTX* ctx, int len) {
  return Lib().ok ? Lib().set_rsa_pss_saltlen(ctx, len) : 0;
}

BIO* BIO_new_mem_buf(const void* buf, int len) {
  return Lib().ok ? Lib().bio_new_mem_buf(buf, len) : nullptr;
}

int BIO_free(BIO* bio) { return Lib().ok ? Lib().bio_free(bio) : 0; }

// On the 0 given without the library, the output pointers are not written.
int PEM_read_bio(BIO* bio, char** name, char** header, unsigned char** data, long* len) {
  return Lib().ok ? Lib().pem_read_bio(bio, name, header, data, len) : 0;
}

EVP_PKEY* d2i_PUBKEY(EVP_PKEY** out, const unsigned char** in, long len) {
  return Lib().ok ? Lib().d2i_pubkey(out, in, len) : nullptr;
}

// The OPENSSL_free macro expands to this, so buffers that PEM_read_bio allocated go back to the
// same library's allocator.
void CRYPTO_free(void* ptr, const char* file, int line) {
  if (Lib().ok) Lib().crypto_free(ptr, file, line);
}

// Zero would mean an empty queue. The 1 is just a nonzero marker, and it remains after
// ERR_clear_error, which has no effect without the library.
unsigned long ERR_peek_last_error() { return Lib().ok ? Lib().err_peek_last_error() : 1; }

// Without the library the code is ignored and the load failure's text is returned; it belongs to
// the static table, so the caller must not free it.
const char* ERR_reason_error_string(unsigned long e) {
  return Lib().ok ? Lib().err_reason_error_string(e) : Lib().missing.c_str();
}

void ERR_clear_error() {
  if (Lib().ok) Lib().err_clear_error();
}

}  // extern "C"
