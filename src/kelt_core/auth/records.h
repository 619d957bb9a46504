// The records of the sign-in: portal replies, the current sign-in and its status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "kelt_core/auth/time.h"
#include "kelt_core/metadata/shared_records.h"

namespace kelt::kelt_core::auth {

// Where the portal's OAuth endpoints are, and who we are to it.
struct OAuthConfig {
  std::string BaseURL;  // ends in "/"; endpoint names are appended as they are
  std::string ClientID;
};

// Reply of the device-code request.
struct DeviceCodeResponse {
  std::string UserCode;
  std::string DeviceCode;
  int64_t Interval = 0;  // seconds between polls
  std::string VerificationUri;

  // The verification URL carrying the user code.
  std::string VerificationURLWithUserCode() const;
};
KELT_JSON_RECORD(DeviceCodeResponse, kelt::json::Field("user_code", &Self::UserCode),
                 kelt::json::Field("device_code", &Self::DeviceCode),
                 kelt::json::Field("interval", &Self::Interval),
                 kelt::json::Field("verification_uri", &Self::VerificationUri))

// What the portal says about a token besides the token texts: kept in auth.json, while the
// two tokens live in the keyring.
struct TokenDetails {
  std::string TokenType;  // empty means "Bearer"
  std::string Scope;
  std::string ID;
  std::string InstanceURL;
  int64_t IssuedAt = 0;  // milliseconds since the Unix epoch; 0 or less: no known issue time
  std::string SfdcCommunityID;
  std::string SfdcCommunityURL;
  std::string Signature;
};

// The token of the current sign-in, in memory.
struct Token : TokenDetails {
  std::string AccessToken;
  std::string RefreshToken;
  Time UpdatedAt;
};

// Reply of the token endpoint (device grant and refresh grant).
struct TokenResponse : TokenDetails {
  std::string AccessToken;
  std::string RefreshToken;
  std::string Error;
  std::string ErrorDescription;

  // The in-memory token of this reply: a zero IssuedAt becomes the current time.
  auth::Token ToToken() const;
};

// Reads a token reply; "issued_at" may be a number (a fraction is cut off), a text holding a
// base-10 integer, an empty text, null or absent. An empty body is an empty reply.
kelt::Error ParseTokenResponse(std::string_view body, TokenResponse& out);

// The signed-in user as the portal's user-info endpoint describes it.
struct UserInfo {
  std::string UserID;
  std::string Email;
  std::string FirstName;
  std::string LastName;
  Time UpdatedAt;
};
KELT_JSON_RECORD(UserInfo, kelt::json::Field("user_id", &Self::UserID),
                 kelt::json::Field("email", &Self::Email),
                 kelt::json::Field("given_name", &Self::FirstName),
                 kelt::json::Field("family_name", &Self::LastName),
                 kelt::json::Field("updated_at", &Self::UpdatedAt))

// The current sign-in; an absent Auth means nobody is signed in.
struct Auth {
  std::optional<auth::Token> Token;
  std::optional<auth::UserInfo> UserInfo;
};

struct AuthStatus {
  bool Authenticated = false;
  std::optional<auth::UserInfo> UserInfo;
  bool Ephemeral = false;
};

struct LoginResult {
  TokenResponse Token;
  std::optional<auth::UserInfo> UserInfo;
  auth::DeviceCodeResponse DeviceCodeResponse;
};

// Receives the sign-in's prompts, one line each; may be empty.
using StatusCallback = std::function<void(const std::string&)>;

// One authenticated call to the portal instance.
struct SalesforceRequestOptions {
  std::string Method;
  std::string Path;  // relative to the instance URL
  // None, raw bytes sent as they are, or a JSON value serialised here.
  std::variant<std::monostate, std::string, kelt::json::Value> Body;
  std::map<std::string, std::string> Headers;
};

struct SalesforceResponse {
  int StatusCode = 0;
  std::multimap<std::string, std::string> Headers;
  std::string Body;

  template <class T>
  kelt::Error ParseJSONResponse(T& dest) const {
    if (Body.empty()) return kelt::Error::New("response body is empty");
    return kelt::json::Unmarshal(Body, dest);
  }
};

// The portal's records shared with the rest of the tool.
using kelt_core::metadata::ArchiveURLData;
using kelt_core::metadata::ManifestRemote;
using kelt_core::metadata::SFResponse;

// Fixed errors that callers compare against.
const kelt::Error& ErrNotAuthenticated();
const kelt::Error& ErrNoRefreshToken();
const kelt::Error& ErrRefreshTokenExpired();
const kelt::Error& ErrEphemeralActive();

}  // namespace kelt::kelt_core::auth
