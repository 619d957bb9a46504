// The device-code sign-in at the customer portal, the refresh grant and user info.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "kelt_core/auth/records.h"

namespace kelt::kelt_core::auth {

// The portal endpoints and client id from the configuration ("sfOauthBaseUrl", "sfClientId").
std::pair<OAuthConfig, Error> DefaultOAuthConfig();

// Asks the portal for a device code and a user code.
std::pair<DeviceCodeResponse, Error> FetchDeviceCode();

// `uri` with its query parameter "user_code" set to `code`; `uri` unchanged when it does not
// parse.
std::string GetVerificationURLWithUserCode(const std::string& uri, const std::string& code);

// Polls the token endpoint until the user approved (or refused) the device code: the first
// poll at once, then every `Interval` seconds (5 when none is given); "slow_down" adds 5 s.
// No wait is longer than 300 s, whatever the portal asks.
//
// While a PollCancelScope lives on the calling thread, setting its flag ends the polling: no
// poll is sent after that (at the latest one interval later) and the poll fails with
// "sign-in cancelled". A background sign-in that a sign-out makes pointless stops this way.
std::pair<TokenResponse, Error> PollForToken(const DeviceCodeResponse& dc,
                                             const StatusCallback& callback);

// Prompts, polls and fetches the user; the caller saves the result. On a user-info failure
// the partial result (token, no user) comes back beside the error.
std::pair<LoginResult, Error> CompleteDeviceCodeLogin(const DeviceCodeResponse& dc,
                                                      const StatusCallback& callback);

// As CompleteDeviceCodeLogin, and saves the sign-in.
std::pair<LoginResult, Error> LoginWithDeviceCode(const DeviceCodeResponse& dc,
                                                  const StatusCallback& callback);

// Prompts and polls; returns the refresh token and stores nothing.
std::pair<std::string, Error> LoginAndReturnRefreshToken(const DeviceCodeResponse& dc,
                                                         const StatusCallback& callback);

std::pair<UserInfo, Error> GetUserInfo(const std::string& access_token);

// The refresh grant. `status` receives the HTTP status of the portal's answer (0 when there
// was none); on a status other than 200 the reply (with its error code) comes back beside
// the error, so a caller can tell the portal's rejection from any other failure.
std::pair<TokenResponse, Error> exchangeRefreshToken(const OAuthConfig& cfg,
                                                     const std::string& refresh_token,
                                                     int* status = nullptr);

class PollCancelScope {
 public:
  explicit PollCancelScope(std::shared_ptr<std::atomic<bool>> cancelled);
  ~PollCancelScope();
  PollCancelScope(const PollCancelScope&) = delete;
  PollCancelScope& operator=(const PollCancelScope&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> previous_;
};

}  // namespace kelt::kelt_core::auth
