// Checks of a downloaded file against a hash text "<hashType>-<hashContent>":
// "sha256" (hexadecimal digest) or "varnel" (base64 RSA-PSS signature over the SHA-256
// digest, checked against VerificationKey()).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kelt::vask::v_http {

using Digest = std::array<unsigned char, 32>;

// True when the file matches. A different SHA-256 digest is a mismatch (false, no error);
// a bad signature, a malformed hash text or an unreadable file is an error.
std::pair<bool, Error> HashFileMatches(const std::string& path, const std::string& hash);

std::pair<bool, Error> verifyHash(const std::string& path, const std::string& hexDigest);
std::pair<bool, Error> verifySignature(const std::string& path, const std::string& signature);
// The SHA-256 digest of the file, read in large blocks.
std::pair<Digest, Error> hashFile(const std::string& path);

// SHA-256 over data given piece by piece; one allocation for its whole life.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Reset();
  void Update(const void* data, size_t size);
  Digest Final();

 private:
  EVP_MD_CTX* ctx_;
};

// A hash text taken apart, so that a download can check the digest it computed while
// writing the file instead of reading the file again.
struct HashText {
  std::string type;
  std::string content;
};
// The format and type errors of HashFileMatches.
std::pair<HashText, Error> parseHashText(const std::string& hash);
// What HashFileMatches answers for a file whose digest is `digest`.
std::pair<bool, Error> digestMatches(const HashText& hash, const Digest& digest);

}  // namespace kelt::vask::v_http
