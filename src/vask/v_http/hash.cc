/*
 * Decides whether a file, or a digest already computed, satisfies a hash text. parseHashText
 * splits the text; HashFileMatches then reads the whole file through hashFile, while digestMatches
 * takes the digest from its caller, and both routes end in the same byte comparison or the same
 * RSA-PSS check. A differing digest yields false without an error, but a failed signature yields
 * false with one, so callers must look at both halves of the pair.
 */
#include "vask/v_http/hash.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "vask/v_http/verify_key.h"

namespace kelt::vask::v_http {

namespace {

constexpr size_t kReadBlock = 1 << 20;

// The reason of the last OpenSSL failure on this thread; the queue is left empty.
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "malformed data";
}

// Go's %T of the key values its parser returns for the algorithms we do not accept.
std::string KeyTypeName(int id) {
  switch (id) {
    case EVP_PKEY_EC:
      return "*ecdsa.PublicKey";
    case EVP_PKEY_ED25519:
      return "ed25519.PublicKey";
    case EVP_PKEY_DSA:
      return "*dsa.PublicKey";
    case EVP_PKEY_X25519:
      return "*ecdh.PublicKey";
    default:
      return "";
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Steps after the digest: key, signature decoding, RSA-PSS with any salt length.
std::pair<bool, Error> verifySignatureDigest(const Digest& digest, const std::string& signature) {
  static const Error& kDecodePem =
      *new Error(Error::New("verifySignature: failed to decode PEM block containing public key"));
  const std::string pem = VerificationKey();
  Pkey key;
  {
    // The BIO reads pem's own buffer without copying it, so pem has to stay alive until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long der_len = 0;
    int found = bio ? PEM_read_bio(bio, &name, &header, &der, &der_len) : 0;
    BIO_free(bio);
    // Testing found first keeps strcmp off a null name. A PKCS#1 block, labelled "RSA PUBLIC KEY",
    // is refused here even though it holds an RSA key.
    bool is_public = found && std::strcmp(name, "PUBLIC KEY") == 0;
    if (is_public) {
      // d2i_PUBKEY moves the pointer it is given past what it read; the copy keeps der itself
      // valid for OPENSSL_free.
      const unsigned char* p = der;
      key.reset(d2i_PUBKEY(nullptr, &p, der_len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (!found || !is_public) {
      ERR_clear_error();
      return {false, kDecodePem};
    }
    if (!key) {
      auto cause = Error::New("x509: failed to parse public key: " + OpenSslReason());
      return {false, Errorf("verifySignature: parse cert: %w", cause)};
    }
  }
  int id = EVP_PKEY_get_base_id(key.get());
  // A key restricted to PSS has an id of its own, not EVP_PKEY_RSA, and so ends as an unknown
  // algorithm through the empty name.
  if (id != EVP_PKEY_RSA) {
    std::string type = KeyTypeName(id);
    if (type.empty()) {
      auto cause = Error::New("x509: unknown public key algorithm");
      return {false, Errorf("verifySignature: parse cert: %w", cause)};
    }
    return {false, Errorf("verifySignature: invalid key type: %s", type)};
  }
  auto [sig, derr] = encoding::Base64Decode(signature);
  if (derr) return {false, Errorf("verifySignature: decode signature: %w", derr)};

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  // The order matters: the setters work only after verify_init, and the salt length only once PSS
  // padding is chosen. EVP_PKEY_verify gets the digest rather than the file's bytes; it answers 1
  // for a match and 0 or less otherwise, and all of these failures end in one message.
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_AUTO) == 1 &&
            EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) {
    auto cause = Error::New("crypto/rsa: verification error");
    return {false, Errorf("verifySignature: invalid signature: %w", cause)};
  }
  return {true, Error()};
}

// The length test comes first because a hex text can decode to another length: "abcd" gives 2
// bytes, which is a plain mismatch with 32 and never reaches memcmp.
bool SameDigest(const std::string& bytes, const Digest& digest) {
  return bytes.size() == digest.size() &&
         std::memcmp(bytes.data(), digest.data(), digest.size()) == 0;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { Reset(); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
void Sha256::Reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
void Sha256::Update(const void* data, size_t size) {
  if (size) EVP_DigestUpdate(ctx_, data, size);
}
// Finalizing leaves the context unusable until it is initialised again, so Reset runs at once and
// the object can take the next message.
Digest Sha256::Final() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, d.data(), &len);
  Reset();
  return d;
}

std::pair<Digest, Error> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {Digest{}, PathError("open", path, errno)};
  std::unique_ptr<char[]> buf(new char[kReadBlock]);
  Sha256 sha;
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kReadBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return {Digest{}, PathError("read", path, e)};
    }
    if (n == 0) break;
    sha.Update(buf.get(), static_cast<size_t>(n));
  }
  ::close(fd);
  return {sha.Final(), Error()};
}

std::pair<HashText, Error> parseHashText(const std::string& hash) {
  size_t dash = hash.find('-');
  // Exactly one dash is accepted: "sha256-ab12" splits into "sha256" and "ab12", while
  // "sha256-ab-12" is refused.
  if (dash == std::string::npos || hash.find('-', dash + 1) != std::string::npos)
    return {HashText{}, Error::New("hash format should be <hashType>-<hashContent>")};
  HashText h{hash.substr(0, dash), hash.substr(dash + 1)};
  if (h.type != "sha256" && h.type != "varnel")
    return {h, Errorf("unsupported hash type: '%s', supported type is '%s'", h.type, "sha256")};
  return {h, Error()};
}

// Takes any type but "varnel" as a hex digest, so the text should come from a successful
// parseHashText.
std::pair<bool, Error> digestMatches(const HashText& hash, const Digest& digest) {
  if (hash.type == "varnel") return verifySignatureDigest(digest, hash.content);
  auto [want, err] = encoding::HexDecode(hash.content);
  if (err) return {false, err};
  return {SameDigest(want, digest), Error()};
}

// Decodes the digest before touching the file, so malformed hex is reported without reading a
// possibly large archive.
std::pair<bool, Error> verifyHash(const std::string& path, const std::string& hexDigest) {
  auto [want, err] = encoding::HexDecode(hexDigest);
  if (err) return {false, err};
  auto [got, ferr] = hashFile(path);
  if (ferr) return {false, ferr};
  return {SameDigest(want, got), Error()};
}

std::pair<bool, Error> verifySignature(const std::string& path, const std::string& signature) {
  // Streams the file: archives can be far larger than memory should hold.
  auto [digest, err] = hashFile(path);
  if (err) return {false, Errorf("verifySignature: error reading file: %s: %w", path, err)};
  return verifySignatureDigest(digest, signature);
}

std::pair<bool, Error> HashFileMatches(const std::string& path, const std::string& hash) {
  auto [h, err] = parseHashText(hash);
  if (err) return {false, err};
  if (h.type == "varnel") return verifySignature(path, h.content);
  return verifyHash(path, h.content);
}

}  // namespace kelt::vask::v_http
