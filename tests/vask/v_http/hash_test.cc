#include "vask/v_http/hash.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "base/encoding.h"
#include "support/fixture_server.h"
#include "support/test_env.h"
#include "vask/v_api/state.h"
#include "vask/v_http/download.h"
#include "vask/v_http/verify_key.h"

namespace kelt::vask::v_http {

namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::WriteTestFile;

std::string Sha256Of(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// Base64 of an RSA signature over the SHA-256 digest of `content`.
std::string Sign(EVP_PKEY* key, const std::string& content, int padding, int salt_len) {
  const std::string digest = Sha256Of(content);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt_len);
  size_t len = 0;
  const auto* md = reinterpret_cast<const unsigned char*>(digest.data());
  EVP_PKEY_sign(ctx, nullptr, &len, md, digest.size());
  std::string sig(len, '\0');
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, md, digest.size());
  EVP_PKEY_CTX_free(ctx);
  sig.resize(len);
  return encoding::Base64Encode(sig);
}

}  // namespace

TEST(VaskHash, Sha256OfFiles) {
  const std::string dir = MakeTempDir("hash");
  const std::string file = dir + "/a.zip", missing = dir + "/none.zip";
  WriteTestFile(file, "hello world");
  const std::string hex = encoding::HexEncode(Sha256Of("hello world"));
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string path;
    std::string hash;
    bool match;
    std::string error;
  };
  const Case cases[] = {
      {file, "sha256-" + hex, true, ""},
      {file, "sha256-" + upper, true, ""},
      {file, "sha256-" + encoding::HexEncode(Sha256Of("hello")), false, ""},
      {file, "sha256-" + hex.substr(0, 62), false, ""},
      {file, "sha256" + hex, false, "hash format should be <hashType>-<hashContent>"},
      {file, "sha256-" + hex + "-", false, "hash format should be <hashType>-<hashContent>"},
      {file, "md5-abc", false, "unsupported hash type: 'md5', supported type is 'sha256'"},
      {file, "SHA256-" + hex, false, "unsupported hash type: 'SHA256', supported type is 'sha256'"},
      {file, "sha256-0g", false, "encoding/hex: invalid byte: U+0067 'g'"},
      {file, "sha256-abc", false, "encoding/hex: odd length hex string"},
      {missing, "sha256-" + hex, false, "open " + missing + ": no such file or directory"},
      {missing, "varnel-AAAA", false,
       "verifySignature: error reading file: " + missing + ": open " + missing +
           ": no such file or directory"},
      {dir, "sha256-" + hex, false, "read " + dir + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto [match, err] = HashFileMatches(c.path, c.hash);
    EXPECT_EQ(match, c.match) << c.hash;
    EXPECT_EQ(err.Message(), c.error) << c.hash;
  }
}

class VaskHashSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = EVP_RSA_gen(2048); }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }
  void SetUp() override {
    builtin_ = VerificationKey();
    SetVerificationKey(PublicPem(key_));
    dir_ = MakeTempDir("sig");
  }
  void TearDown() override { SetVerificationKey(builtin_); }

  static EVP_PKEY* key_;
  std::string builtin_;
  std::string dir_;
};
EVP_PKEY* VaskHashSignature::key_ = nullptr;

TEST_F(VaskHashSignature, AcceptsPssWithAnySaltLength) {
  // Larger than one read block, so the digest is streamed over several.
  std::string content(3 << 20, 'k');
  content += "end";
  const std::string file = dir_ + "/big.zip";
  WriteTestFile(file, content);
  for (int salt : {RSA_PSS_SALTLEN_DIGEST, 0, RSA_PSS_SALTLEN_MAX}) {
    auto [match, err] =
        HashFileMatches(file, "varnel-" + Sign(key_, content, RSA_PKCS1_PSS_PADDING, salt));
    EXPECT_TRUE(match) << salt;
    EXPECT_TRUE(err.ok()) << err.Message();
  }
}

TEST_F(VaskHashSignature, Rejections) {
  const std::string file = dir_ + "/a.zip";
  WriteTestFile(file, "payload");
  const std::string good = Sign(key_, "payload", RSA_PKCS1_PSS_PADDING, RSA_PSS_SALTLEN_DIGEST);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  const std::string ec_pem = PublicPem(ec);
  EVP_PKEY_free(ec);
  const std::string rsa_pem = PublicPem(key_);
  const std::string cert_label =
      std::regex_replace(rsa_pem, std::regex("PUBLIC KEY"), "CERTIFICATE");
  const std::string invalid = "verifySignature: invalid signature: crypto/rsa: verification error";
  const std::string no_pem = "verifySignature: failed to decode PEM block containing public key";
  struct Case {
    std::string key;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {rsa_pem, Sign(key_, "other", RSA_PKCS1_PSS_PADDING, RSA_PSS_SALTLEN_DIGEST), invalid},
      {rsa_pem, Sign(key_, "payload", RSA_PKCS1_PADDING, 0), invalid},
      {rsa_pem, good.substr(0, good.size() - 4), invalid},
      {rsa_pem, "abc", "verifySignature: decode signature: illegal base64 data at input byte 0"},
      {rsa_pem, "ab$d", "verifySignature: decode signature: illegal base64 data at input byte 2"},
      {cert_label, good, no_pem},
      {"not a key", good, no_pem},
      {ec_pem, good, "verifySignature: invalid key type: *ecdsa.PublicKey"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", good,
       "verifySignature: parse cert: x509: failed to parse public key: "},
  };
  for (const auto& c : cases) {
    SetVerificationKey(c.key);
    auto [match, err] = HashFileMatches(file, "varnel-" + c.signature);
    EXPECT_FALSE(match) << c.error;
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error);
  }
}

TEST_F(VaskHashSignature, BuiltInKeyIsA2048BitRsaPublicKey) {
  BIO* bio = BIO_new_mem_buf(builtin_.data(), static_cast<int>(builtin_.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EVP_PKEY_free(key);

  SetVerificationKey(builtin_);
  const std::string file = dir_ + "/a.zip";
  WriteTestFile(file, "payload");
  auto [match, err] = HashFileMatches(
      file, "varnel-" + Sign(key_, "payload", RSA_PKCS1_PSS_PADDING, RSA_PSS_SALTLEN_DIGEST));
  EXPECT_FALSE(match);
  EXPECT_EQ(err.Message(), "verifySignature: invalid signature: crypto/rsa: verification error");
}

TEST_F(VaskHashSignature, DownloadsCheckTheSignatureOfWhatTheyWrote) {
  kelt::testing::FixtureServer srv;
  const std::string body(200000, 'z');
  srv.Serve("/f.zip", body, "application/zip");
  v_api::SetLineConsumer([](const std::string&) {});
  const std::string good =
      "varnel-" + Sign(key_, body, RSA_PKCS1_PSS_PADDING, RSA_PSS_SALTLEN_DIGEST);
  const std::string bad =
      "varnel-" + Sign(key_, body + "x", RSA_PKCS1_PSS_PADDING, RSA_PSS_SALTLEN_DIGEST);
  const std::string rejected =
      "hashing error: verifySignature: invalid signature: crypto/rsa: verification error";
  EXPECT_TRUE(DownloadFileFromUrl(srv.Url("/f.zip"), dir_ + "/p.zip", nullptr, good).ok());
  EXPECT_TRUE(GrabDownloadFileFromUrl(srv.Url("/f.zip"), dir_ + "/g.zip", nullptr, good).ok());
  EXPECT_EQ(DownloadFileFromUrl(srv.Url("/f.zip"), dir_ + "/p2.zip", nullptr, bad).Message(),
            rejected);
  EXPECT_EQ(GrabDownloadFileFromUrl(srv.Url("/f.zip"), dir_ + "/g2.zip", nullptr, bad).Message(),
            rejected);
  v_api::SetLineConsumer(nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/p.zip"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/g.zip"));
  // The plain download removes a file that failed; the resumable one leaves it to its caller.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/p2.zip"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/g2.zip"));
}

}  // namespace kelt::vask::v_http
