// A second process for the store tests: saves a sign-in over and over (with the user
// "child<N>@example.com", N counting up) until the file named by its argument exists.
#include <map>
#include <mutex>
#include <string>

#include "base/fs.h"
#include "kelt_core/auth/keyring.h"
#include "kelt_core/auth/store.h"

namespace {

class MemoryKeyring : public kelt::kelt_core::auth::Keyring {
 public:
  std::pair<std::string, kelt::Error> Get(const std::string& s, const std::string& u) override {
    auto it = entries_.find(s + "/" + u);
    if (it == entries_.end()) return {"", kelt::kelt_core::auth::ErrKeyringNotFound()};
    return {it->second, kelt::Error()};
  }
  kelt::Error Set(const std::string& s, const std::string& u, const std::string& v) override {
    entries_[s + "/" + u] = v;
    return kelt::Error();
  }
  kelt::Error Delete(const std::string& s, const std::string& u) override {
    entries_.erase(s + "/" + u);
    return kelt::Error();
  }

 private:
  std::map<std::string, std::string> entries_;
};

}  // namespace

int main(int argc, char** argv) {
  namespace auth = kelt::kelt_core::auth;
  if (argc != 2) return 2;
  auth::SetKeyring(std::make_shared<MemoryKeyring>());
  for (int i = 0; !kelt::fs::PathExists(argv[1]); ++i) {
    auth::UserInfo u;
    u.UserID = "005U";
    u.Email = "child" + std::to_string(i) + "@example.com";
    auth::TokenResponse t;
    t.AccessToken = "ACCESS-c";
    t.TokenType = "Bearer";
    if (auth::SaveAuth(t, u)) return 3;
  }
  return 0;
}
