// AuthAPI: the sign-in operations as the command line, the Core and the web sign-in hold them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "kelt_core/auth/records.h"

namespace kelt::kelt_core::auth {

// A device sign-in starts with FetchDeviceCode, whose reply is then passed to one of the three
// login operations. They differ in what they keep and return. Each blocks its caller while it
// polls for the user's approval.
class AuthAPI {
 public:
  virtual ~AuthAPI() = default;
  virtual std::pair<AuthStatus, Error> CheckAuthStatus() = 0;
  // Polls for the token and looks up the user, but saves nothing. When the lookup fails, the error
  // comes with a result that still holds the token, so a caller should look at both.
  virtual std::pair<LoginResult, Error> CompleteDeviceCodeLogin(const DeviceCodeResponse& dc,
                                                                const StatusCallback& cb) = 0;
  virtual Error DeleteAuth() = 0;
  virtual std::pair<DeviceCodeResponse, Error> FetchDeviceCode() = 0;
  virtual std::pair<std::string, Error> GetAccessToken() = 0;
  virtual std::string GetVerificationURLWithUserCode(const std::string& uri,
                                                     const std::string& code) = 0;
  virtual Error LoadEphemeralFromRefreshToken(const std::string& refresh_token) = 0;
  // Returns just the refresh token: there is no user lookup and nothing is saved.
  virtual std::pair<std::string, Error> LoginAndReturnRefreshToken(const DeviceCodeResponse& dc,
                                                                   const StatusCallback& cb) = 0;
  // Also saves the outcome. If the user lookup fails, the token is saved without user details and
  // the error is still returned.
  virtual std::pair<LoginResult, Error> LoginWithDeviceCode(const DeviceCodeResponse& dc,
                                                            const StatusCallback& cb) = 0;
  // The user may be absent, as when the token was granted but the user lookup failed.
  virtual Error SaveAuth(const std::optional<TokenResponse>& token,
                         const std::optional<UserInfo>& user) = 0;
};

// Forwards every operation to the package function of the same name.
class Manager : public AuthAPI {
 public:
  std::pair<AuthStatus, Error> CheckAuthStatus() override;
  std::pair<LoginResult, Error> CompleteDeviceCodeLogin(const DeviceCodeResponse& dc,
                                                        const StatusCallback& cb) override;
  Error DeleteAuth() override;
  std::pair<DeviceCodeResponse, Error> FetchDeviceCode() override;
  std::pair<std::string, Error> GetAccessToken() override;
  std::string GetVerificationURLWithUserCode(const std::string& uri,
                                             const std::string& code) override;
  Error LoadEphemeralFromRefreshToken(const std::string& refresh_token) override;
  std::pair<std::string, Error> LoginAndReturnRefreshToken(const DeviceCodeResponse& dc,
                                                           const StatusCallback& cb) override;
  std::pair<LoginResult, Error> LoginWithDeviceCode(const DeviceCodeResponse& dc,
                                                    const StatusCallback& cb) override;
  Error SaveAuth(const std::optional<TokenResponse>& token,
                 const std::optional<UserInfo>& user) override;

  // These three are not part of AuthAPI, so a caller needs a Manager, not the interface, to reach
  // them.
  std::pair<std::optional<Auth>, Error> GetAuth();
  std::pair<AuthStatus, Error> Status();
  Error EnsureValidAccessToken();
};

// The one shared instance.
std::shared_ptr<Manager> DefaultManager();

}  // namespace kelt::kelt_core::auth
