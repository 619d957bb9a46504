// The keyring over libsecret. Entries are generic secrets with the attributes "service" and
// "username", stored in the default collection.
#include <libsecret/secret.h>

#include "base/format.h"
#include "kelt_core/auth/keyring.h"

namespace kelt::kelt_core::auth {

namespace {

// The schema is static because libsecret gets a pointer to it. Matching ignores the schema name
// and goes by the two attributes, so entries stored under another schema name are found too. The
// null name ends the attribute list.
const SecretSchema* Schema() {
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes ownership of `gerr`: the message is copied before the error is freed, so the caller must
// not touch it afterwards. A null error gives "unknown error".
Error TakeError(GError* gerr, const char* what) {
  std::string msg = gerr && gerr->message ? gerr->message : "unknown error";
  if (gerr) g_error_free(gerr);
  return Errorf("keyring %s failed: %s", what, msg);
}

class SecretServiceKeyring : public Keyring {
 public:
  std::pair<std::string, Error> Get(const std::string& service, const std::string& user) override {
    GError* gerr = nullptr;
    gchar* secret = secret_password_lookup_sync(Schema(), nullptr, &gerr, "service",
                                                service.c_str(), "username", user.c_str(), nullptr);
    // The error is checked first, because a null secret comes back both from a failed lookup and
    // from a missing entry.
    if (gerr) return {"", TakeError(gerr, "lookup")};
    if (!secret) return {"", ErrKeyringNotFound()};
    // Copied before libsecret's buffer is released with its own free function.
    std::string out(secret);
    secret_password_free(secret);
    return {out, Error()};
  }

  Error Set(const std::string& service, const std::string& user,
            const std::string& secret) override {
    GError* gerr = nullptr;
    const std::string label = "Password for '" + user + "' on '" + service + "'";
    // The attribute names and values must fit the schema, and the closing null ends the variable
    // argument list. Storing again with the same attributes replaces the entry.
    gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &gerr, "service",
                                             service.c_str(), "username", user.c_str(), nullptr);
    if (gerr) return TakeError(gerr, "store");
    if (!ok) return Error::New("keyring store failed");
    return Error();
  }

  Error Delete(const std::string& service, const std::string& user) override {
    GError* gerr = nullptr;
    gboolean removed = secret_password_clear_sync(
        Schema(), nullptr, &gerr, "service", service.c_str(), "username", user.c_str(), nullptr);
    if (gerr) return TakeError(gerr, "delete");
    // Nothing removed without an error means there was no such entry, which a caller can tell from
    // a real failure with IsKeyringNotFound.
    if (!removed) return ErrKeyringNotFound();
    return Error();
  }
};

}  // namespace

std::shared_ptr<Keyring> NewSecretServiceKeyring() {
  return std::make_shared<SecretServiceKeyring>();
}

}  // namespace kelt::kelt_core::auth
