/*
 * Gives the free sign-in functions an object form, so that code holding an AuthAPI can be handed
 * another implementation. Manager has no fields of its own, so separate instances behave alike,
 * and results and errors pass through unchanged.
 */
#include "kelt_core/auth/manager.h"

#include "kelt_core/auth/oauth.h"
#include "kelt_core/auth/store.h"

namespace kelt::kelt_core::auth {

// The `auth::` qualifier matters in these methods: without it the name would find the member
// itself, and the call would recurse instead of reaching the free function.
std::pair<AuthStatus, Error> Manager::CheckAuthStatus() { return auth::CheckAuthStatus(); }
std::pair<LoginResult, Error> Manager::CompleteDeviceCodeLogin(const DeviceCodeResponse& dc,
                                                               const StatusCallback& cb) {
  return auth::CompleteDeviceCodeLogin(dc, cb);
}
Error Manager::DeleteAuth() { return auth::DeleteAuth(); }
std::pair<DeviceCodeResponse, Error> Manager::FetchDeviceCode() { return auth::FetchDeviceCode(); }
std::pair<std::string, Error> Manager::GetAccessToken() { return auth::GetAccessToken(); }
std::string Manager::GetVerificationURLWithUserCode(const std::string& uri,
                                                    const std::string& code) {
  return auth::GetVerificationURLWithUserCode(uri, code);
}
Error Manager::LoadEphemeralFromRefreshToken(const std::string& refresh_token) {
  return auth::LoadEphemeralFromRefreshToken(refresh_token);
}
std::pair<std::string, Error> Manager::LoginAndReturnRefreshToken(const DeviceCodeResponse& dc,
                                                                  const StatusCallback& cb) {
  return auth::LoginAndReturnRefreshToken(dc, cb);
}
std::pair<LoginResult, Error> Manager::LoginWithDeviceCode(const DeviceCodeResponse& dc,
                                                           const StatusCallback& cb) {
  return auth::LoginWithDeviceCode(dc, cb);
}
Error Manager::SaveAuth(const std::optional<TokenResponse>& token,
                        const std::optional<UserInfo>& user) {
  return auth::SaveAuth(token, user);
}
std::pair<std::optional<Auth>, Error> Manager::GetAuth() { return auth::GetAuth(); }
std::pair<AuthStatus, Error> Manager::Status() { return auth::Status(); }
Error Manager::EnsureValidAccessToken() { return auth::EnsureValidAccessToken(); }

// The instance is made on the first call, which the language guards against concurrent callers.
// The static pointer holds a reference, so it lives until program exit even when callers drop
// theirs.
std::shared_ptr<Manager> DefaultManager() {
  static const std::shared_ptr<Manager> defaultManager = std::make_shared<Manager>();
  return defaultManager;
}

}  // namespace kelt::kelt_core::auth
