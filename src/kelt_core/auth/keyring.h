// The system keyring: get, set and delete a secret by service and entry name.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace kelt::kelt_core::auth {

class Keyring {
 public:
  virtual ~Keyring() = default;
  // ErrKeyringNotFound (or an error that IsKeyringNotFound accepts) when there is no entry.
  virtual std::pair<std::string, Error> Get(const std::string& service,
                                            const std::string& user) = 0;
  virtual Error Set(const std::string& service, const std::string& user,
                    const std::string& secret) = 0;
  virtual Error Delete(const std::string& service, const std::string& user) = 0;
};

// The keyring's own not-found error ("secret not found in keyring").
const Error& ErrKeyringNotFound();
// Not-found by identity, or by one of the two texts keyring libraries use for it.
bool IsKeyringNotFound(const Error& err);

// The Secret Service over D-Bus (libsecret).
std::shared_ptr<Keyring> NewSecretServiceKeyring();

// The keyring of the token store: the Secret Service unless replaced.
std::shared_ptr<Keyring> CurrentKeyring();
void SetKeyring(std::shared_ptr<Keyring> keyring);

}  // namespace kelt::kelt_core::auth
