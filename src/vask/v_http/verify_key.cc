/*
 * Holds one PEM text for the whole process, which starts as the built-in key; reads and
 * replacements take the same mutex.
 */
#include "vask/v_http/verify_key.h"

#include <mutex>

namespace kelt::vask::v_http {

namespace {

// Public half only; the private key that signs archives is never part of this repository.
constexpr const char* kBuiltInKey = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtsHwH3pQU8f21pHuwwre
0rhtDvGVUZJa+UIAuOYIeQMdMRdqkw758zujANrqBa2p93d/268zXwLpBCy5q/3X
pM/A40qUleL1bSdsNVca9cKLqPHbls80QqY6eAJ5nQlTAvFPH8eTlJxwfzzKy7Hg
l17W3jnNd3uM/P9HdseE2TZPYlNocJvv7TM5Dj+55jSdWoh21ZMACSHPpEuzsHKi
Aat44w1ltDXhukCSk9VjVp2NzY5IzmFR3hNTTMoJEJEoKFxG3fBzU8GlBVt9dnbm
2e3SxoXcn5fOsXGvH113lounamuAOzFAIicT/mpv/VsrAhpHA4G52JA6bQZxRocH
owIDAQAB
-----END PUBLIC KEY-----)";

std::mutex g_mu;
// Returns a reference to the shared string, so call it only with g_mu held.
std::string& Key() {
  static std::string key = kBuiltInKey;
  return key;
}

}  // namespace

std::string VerificationKey() {
  std::lock_guard<std::mutex> l(g_mu);
  // The copy is made before the lock is released, so a later replacement cannot touch it.
  return Key();
}

void SetVerificationKey(std::string pem) {
  std::lock_guard<std::mutex> l(g_mu);
  Key() = std::move(pem);
}

}  // namespace kelt::vask::v_http
