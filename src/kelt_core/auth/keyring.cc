/*
 * Keeps the process's one keyring behind a mutex and recognises not-found errors from different
 * keyrings. Callers get a shared pointer, so a keyring in use outlives its replacement.
 */
#include "kelt_core/auth/keyring.h"

#include <mutex>

namespace kelt::kelt_core::auth {

namespace {
std::mutex g_keyring_mu;
std::shared_ptr<Keyring> g_keyring;
}  // namespace

const Error& ErrKeyringNotFound() {
  static const Error& e = *new Error(Error::New("secret not found in keyring"));
  return e;
}

bool IsKeyringNotFound(const Error& err) {
  if (!err) return false;
  if (err.Is(ErrKeyringNotFound())) return true;
  return err.Message() == "secret not found in keyring" ||
         err.Message() == "The specified item could not be found in the keyring";
}

std::shared_ptr<Keyring> CurrentKeyring() {
  std::lock_guard lock(g_keyring_mu);
  // Setting a null keyring therefore brings the Secret Service back on the next call.
  if (!g_keyring) g_keyring = NewSecretServiceKeyring();
  return g_keyring;
}

void SetKeyring(std::shared_ptr<Keyring> keyring) {
  std::lock_guard lock(g_keyring_mu);
  g_keyring = std::move(keyring);
}

}  // namespace kelt::kelt_core::auth
