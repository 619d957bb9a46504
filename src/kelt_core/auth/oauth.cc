/*
 * Signs a user in with the OAuth device grant and trades refresh tokens for new token replies. The
 * reply of FetchDeviceCode goes to PollForToken, which repeats the token post until it is granted,
 * refused or cancelled; the login functions build on that and differ in whether they look up the
 * user and save. Polls and refreshes share PostTokenForm and ParseTokenResponse, which return a
 * JSON error reply as data, so that callers decide by status and error code. The cancel flag is
 * kept per thread.
 */
#include "kelt_core/auth/oauth.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/url.h"
#include "kelt_core/auth/hooks.h"
#include "kelt_core/auth/store.h"
#include "kelt_core/auth/transport.h"

namespace kelt::kelt_core::auth {

namespace {

// Poll intervals in seconds. An interval of 0 or less becomes 5, and one of 600 is cut to 300.
// Each "slow_down" adds 5, so 5 grows to 10, then 15, and 298 stops at 300.
constexpr int64_t kDefaultPollIntervalSec = 5;
constexpr int64_t kSlowDownStepSec = 5;
constexpr int64_t kMaxPollIntervalSec = 300;

std::vector<std::pair<std::string, std::string>> FormHeaders() {
  return {{"Accept", "*/*"}, {"Content-Type", "application/x-www-form-urlencoded"}};
}

// A form post to the token endpoint. `status` is the HTTP status (0 when no answer came).
std::pair<TokenResponse, Error> PostTokenForm(const OAuthConfig& cfg,
                                              const std::map<std::string, std::string>& form,
                                              int& status) {
  // Cleared before the first return, so a request that cannot be built does not leave an old
  // status with the caller.
  status = 0;
  auto [req, err] = internal::NewRequest("POST", cfg.BaseURL + "oauth2/token");
  if (err) return {{}, Errorf("failed to create token request: %w", err)};
  req.headers = FormHeaders();
  req.body = internal::EncodeForm(form);
  req.body_limit = internal::kSignInReplyLimit;
  // The form carries a secret: never replay it to wherever a redirect points.
  req.follow_redirects = false;
  auto [resp, send_err] =
      internal::Send(req, "token request failed: %w", "failed to read token response: %w");
  // Taken before the error check, so the caller gets the status even when the send reports an
  // error.
  status = resp.status;
  if (send_err) return {{}, send_err};
  TokenResponse reply;
  if (Error perr = ParseTokenResponse(resp.body, reply)) {
    Error parse = Errorf("failed to parse token response: %w", perr);
    // An error page (a server error, a proxy in between) says little without its status.
    if (status != 200) return {{}, Errorf("token request failed: status %d: %w", status, parse)};
    return {{}, parse};
  }
  // A status other than 200 is no error here as long as the body parses: a pending device grant is
  // answered that way, and PollForToken must see its error code.
  return {reply, Error()};
}

// One poll of the device grant. "Not yet approved" comes back as a reply with its error field set,
// not as an Error.
std::pair<TokenResponse, Error> deviceGrant(const OAuthConfig& cfg, const std::string& device_code,
                                            int& status) {
  return PostTokenForm(
      cfg, {{"client_id", cfg.ClientID}, {"code", device_code}, {"grant_type", "device"}}, status);
}

void Report(const StatusCallback& cb, const std::string& line) {
  if (cb) cb(line);
}

void Prompt(const DeviceCodeResponse& dc, const StatusCallback& cb) {
  if (!cb) return;
  cb(Sprintf("Visit: %s", GetVerificationURLWithUserCode(dc.VerificationUri, dc.UserCode)));
  cb(Sprintf("Enter code: %s", dc.UserCode));
  cb("Waiting for authorization...");
}

// Reads "issued_at" by the flexible rule of the token reply.
Error ReadIssuedAt(const json::Value& v, int64_t& out) {
  // Null and an empty string leave 0, which ToToken takes as "not given" and replaces with the
  // current time.
  out = 0;
  auto fail = [&](const Error& why) {
    return Errorf("parse issued_at %s: %w", json::Dump(v), why);
  };
  if (v.is_null()) return Error();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return Error();
  }
  if (v.is_number_unsigned()) {
    // Unsigned values are handled apart because they can exceed the signed range; the cast below
    // would turn such a value negative.
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(Error::New("value out of range"));
    out = static_cast<int64_t>(v.get<uint64_t>());
    return Error();
  }
  if (v.is_number_float()) {
    // A fraction is dropped, so 1700000000000.9 gives 1700000000000. The bounds are -2^63,
    // included, and 2^63, excluded, since the largest int64 is one less. The negated test also
    // refuses NaN, for which both comparisons are false; casting such values would be undefined.
    double d = std::trunc(v.get<double>());
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18))
      return fail(Error::New("value out of range"));
    out = static_cast<int64_t>(d);
    return Error();
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return Error();
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    // strtoll would accept leading spaces and stop quietly at trailing text, so the whole string
    // is checked first. "+12" and "-12" pass; "12a", " 12" and a lone "-" do not.
    bool digits = i < s.size() && std::all_of(s.begin() + static_cast<long>(i), s.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return fail(Errorf("strconv.ParseInt: parsing %q: invalid syntax", s));
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
    // like a failure here.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (errno == ERANGE) return fail(Errorf("strconv.ParseInt: parsing %q: value out of range", s));
    out = n;
    return Error();
  }
  return fail(Errorf("unexpected JSON %s", json::detail::KindText(v)));
}

}  // namespace

// The token reply's text fields; "issued_at" is read by hand.
struct TokenResponseText : TokenResponse {};
// A separate type lets the record mapping leave out "issued_at", which may arrive as a number or a
// string and would not fit one plain field type.
KELT_JSON_RECORD(TokenResponseText, kelt::json::Field("access_token", &Self::AccessToken),
                 kelt::json::Field("refresh_token", &Self::RefreshToken),
                 kelt::json::Field("token_type", &Self::TokenType),
                 kelt::json::Field("scope", &Self::Scope), kelt::json::Field("id", &Self::ID),
                 kelt::json::Field("instance_url", &Self::InstanceURL),
                 kelt::json::Field("sfdc_community_id", &Self::SfdcCommunityID),
                 kelt::json::Field("sfdc_community_url", &Self::SfdcCommunityURL),
                 kelt::json::Field("signature", &Self::Signature),
                 kelt::json::Field("error", &Self::Error),
                 kelt::json::Field("error_description", &Self::ErrorDescription))

kelt::Error ParseTokenResponse(std::string_view body, TokenResponse& out) {
  // Reset first and assigned again only at the end, so a failed parse leaves an empty reply, not a
  // half-filled one.
  out = TokenResponse{};
  // An empty body counts as an empty reply. A 503 without a body thus reaches PollForToken as
  // "unexpected response: status 503" instead of a parse error.
  if (body.empty()) return Error();
  json::Value v;
  if (Error err = json::Parse(body, v)) return internal::ScrubParseError(err);
  TokenResponseText text;
  if (Error err = json::FromValue(v, text)) return err;
  if (v.is_object()) {
    // The exact key wins over one that differs only in letter case; a later duplicate wins.
    const json::Value* issued = nullptr;
    bool exact = false;
    // With "ISSUED_AT": 1 and "issued_at": 2 in one object the result is 2 in either order: the
    // exact key overwrites a variant seen earlier and blocks one seen later.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "issued_at") {
        issued = &it.value();
        exact = true;
      } else if (!exact && json::detail::KeyEqualFold(it.key(), "issued_at")) {
        issued = &it.value();
      }
    }
    if (issued) {
      if (Error err = ReadIssuedAt(*issued, text.IssuedAt)) return err;
    }
  }
  out = text;
  return Error();
}

// Both values are required. Callers append "oauth2/token" or "oauth2/userinfo" directly to the
// base address, so the configured value has to end with a slash.
std::pair<OAuthConfig, Error> DefaultOAuthConfig() {
  OAuthConfig cfg;
  auto [base, err] = Utils()->GetConfigVal("sfOauthBaseUrl");
  if (err) return {{}, Errorf("sfOauthBaseUrl not found in config: %w", err)};
  auto [id, err2] = Utils()->GetConfigVal("sfClientId");
  if (err2) return {{}, Errorf("sfClientId not found in config: %w", err2)};
  cfg.BaseURL = base;
  cfg.ClientID = id;
  return {cfg, Error()};
}

// Starts the device sign-in. Unlike a token post, any status but 200 is an error at once, since no
// pending state exists yet.
std::pair<DeviceCodeResponse, Error> FetchDeviceCode() {
  auto [cfg, err] = DefaultOAuthConfig();
  if (err) return {{}, err};
  auto [req, rerr] = internal::NewRequest("POST", cfg.BaseURL + "oauth2/token");
  if (rerr) return {{}, Errorf("failed to create request: %w", rerr)};
  req.headers = FormHeaders();
  req.body = internal::EncodeForm({{"client_id", cfg.ClientID}, {"response_type", "device_code"}});
  req.body_limit = internal::kSignInReplyLimit;
  req.follow_redirects = false;
  auto [resp, send_err] =
      internal::Send(req, "HTTP request failed: %w", "failed to read response: %w");
  if (send_err) return {{}, send_err};
  if (resp.status != 200)
    return {{},
            Errorf("device code request failed: status %d, body: %s", resp.status,
                   internal::BodyExcerpt(resp.body))};
  DeviceCodeResponse dc;
  if (Error perr = json::Unmarshal(resp.body, dc))
    return {{},
            Errorf("failed to parse device code response: %w", internal::ScrubParseError(perr))};
  return {dc, Error()};
}

std::string DeviceCodeResponse::VerificationURLWithUserCode() const {
  return GetVerificationURLWithUserCode(VerificationUri, UserCode);
}

// An address that does not parse is returned unchanged. The user can still go on, because Prompt
// shows the code on a line of its own.
std::string GetVerificationURLWithUserCode(const std::string& uri, const std::string& code) {
  auto [u, err] = url::Parse(uri);
  if (err) return uri;
  u.raw_query = internal::SetQueryParam(u.raw_query, "user_code", code);
  u.force_query = false;
  return u.String();
}

namespace {
// One flag pointer per thread: a scope affects polls on the thread that made it, while the atomic
// flag itself may be set from another thread. No pointer means the poll cannot be cancelled.
thread_local std::shared_ptr<std::atomic<bool>> pollCancel;
bool PollCancelled() { return pollCancel && pollCancel->load(); }
}  // namespace

// The previous flag is saved before the new one is installed, and the destructor puts it back, so
// scopes nest. They must end in reverse order and on the thread that made them. Inside an inner
// scope the outer flag is not looked at.
PollCancelScope::PollCancelScope(std::shared_ptr<std::atomic<bool>> cancelled)
    : previous_(std::move(pollCancel)) {
  pollCancel = std::move(cancelled);
}
PollCancelScope::~PollCancelScope() { pollCancel = std::move(previous_); }

// Blocks until the grant is decided. The first request goes out without a wait;
// "authorization_pending" and "slow_down" lead to another round, while a failed request or any
// other error code ends the poll.
std::pair<TokenResponse, Error> PollForToken(const DeviceCodeResponse& dc, const StatusCallback&) {
  auto [cfg, err] = DefaultOAuthConfig();
  if (err) return {{}, err};
  // A portal cannot make the tool wait for ever (or overflow the clock) with a huge interval.
  int64_t interval =
      dc.Interval > 0 ? std::min(dc.Interval, kMaxPollIntervalSec) : kDefaultPollIntervalSec;
  for (;;) {
    // Tested before each request and not during the sleep, so a cancellation takes effect once the
    // current wait is over.
    if (PollCancelled()) return {{}, Error::New("sign-in cancelled")};
    int status = 0;
    auto [reply, gerr] = deviceGrant(cfg, dc.DeviceCode, status);
    if (gerr) return {{}, gerr};
    if (status == 200) return {reply, Error()};
    if (reply.Error == "authorization_pending" || reply.Error == "slow_down") {
      // The portal asks a client that polls too fast to back off for good.
      if (reply.Error == "slow_down")
        interval = std::min(interval + kSlowDownStepSec, kMaxPollIntervalSec);
      sleepFn(std::chrono::seconds(interval));
      continue;
    }
    if (!reply.Error.empty()) return {{}, Errorf("authorization error: %s", reply.Error)};
    return {{}, Errorf("unexpected response: status %d", status)};
  }
}

std::pair<LoginResult, Error> CompleteDeviceCodeLogin(const DeviceCodeResponse& dc,
                                                      const StatusCallback& callback) {
  Prompt(dc, callback);
  auto [token, err] = PollForToken(dc, callback);
  if (err) return {{}, Errorf("failed to get token: %w", err)};
  // A 200 with an empty body parses without error, so the access token has to be checked before it
  // is used.
  if (token.AccessToken.empty()) return {{}, Error::New("token response missing access_token")};
  LoginResult result;
  result.Token = token;
  result.DeviceCodeResponse = dc;
  auto [user, uerr] = GetUserInfo(token.AccessToken);
  // The result goes back together with the error: LoginWithDeviceCode saves the token from it, so
  // the user's approval is not lost.
  if (uerr) return {result, Errorf("failed to get user info: %w", uerr)};
  result.UserInfo = user;
  return {result, Error()};
}

std::pair<LoginResult, Error> LoginWithDeviceCode(const DeviceCodeResponse& dc,
                                                  const StatusCallback& callback) {
  auto [result, err] = CompleteDeviceCodeLogin(dc, callback);
  if (err) {
    // Only a usable token is kept; an empty one would pair the previous access token in the
    // keyring with this reply's details.
    if (!result.Token.AccessToken.empty()) (void)SaveAuth(result.Token, std::nullopt);
    return {{}, err};
  }
  if (Error serr = SaveAuth(result.Token, result.UserInfo))
    return {{}, Errorf("failed to save auth data: %w", serr)};
  if (result.UserInfo)
    Report(callback, Sprintf("Successfully logged in as %s", result.UserInfo->Email));
  return {result, Error()};
}

// For callers that want the refresh token itself: a reply without an access token is accepted, and
// a missing refresh token is the error.
std::pair<std::string, Error> LoginAndReturnRefreshToken(const DeviceCodeResponse& dc,
                                                         const StatusCallback& callback) {
  Prompt(dc, callback);
  auto [token, err] = PollForToken(dc, callback);
  if (err) return {"", Errorf("failed to get token: %w", err)};
  if (token.RefreshToken.empty())
    return {"", Error::New("device-code response did not include a refresh_token (check the "
                           "connected app's 'refresh_token' scope)")};
  return {token.RefreshToken, Error()};
}

std::pair<UserInfo, Error> GetUserInfo(const std::string& access_token) {
  auto [cfg, err] = DefaultOAuthConfig();
  if (err) return {{}, err};
  auto [req, rerr] = internal::NewRequest("GET", cfg.BaseURL + "oauth2/userinfo");
  if (rerr) return {{}, Errorf("failed to create request: %w", rerr)};
  req.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
  req.body_limit = internal::kSignInReplyLimit;
  auto [resp, send_err] =
      internal::Send(req, "HTTP request failed: %w", "failed to read response: %w");
  if (send_err) return {{}, send_err};
  if (resp.status != 200)
    return {{},
            Errorf("userinfo request failed: status %d, body: %s", resp.status,
                   internal::BodyExcerpt(resp.body))};
  UserInfo user;
  if (Error perr = json::Unmarshal(resp.body, user))
    return {{}, Errorf("failed to parse user info: %w", perr)};
  return {user, Error()};
}

// Makes a single attempt and saves nothing. `status_out` may be null; otherwise it is filled on
// failure too, so a caller can tell a refused token from a request that got no answer.
std::pair<TokenResponse, Error> exchangeRefreshToken(const OAuthConfig& cfg,
                                                     const std::string& refresh_token,
                                                     int* status_out) {
  int status = 0;
  auto [reply, err] = PostTokenForm(cfg,
                                    {{"client_id", cfg.ClientID},
                                     {"grant_type", "refresh_token"},
                                     {"refresh_token", refresh_token}},
                                    status);
  if (status_out) *status_out = status;
  if (err) return {{}, err};
  if (status != 200) {
    // The reply comes back too: its error code tells a rejection of the refresh token.
    if (!reply.Error.empty())
      return {reply, Errorf("token request failed: status %d, error %q: %s", status, reply.Error,
                            reply.ErrorDescription)};
    return {reply, Errorf("token request failed: status %d", status)};
  }
  return {reply, Error()};
}

// Copies the details shared by both types, then the two tokens. The clock is read once, so that a
// missing issue time and the update time come from the same instant. The issue time is in
// milliseconds since the epoch: 1700000000.5 seconds becomes 1700000000500.
Token TokenResponse::ToToken() const {
  Token t;
  static_cast<TokenDetails&>(t) = *this;
  t.AccessToken = AccessToken;
  t.RefreshToken = RefreshToken;
  const TimePoint now = nowFn();
  if (IssuedAt == 0)
    t.IssuedAt =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  t.UpdatedAt = Time::Local(now);
  return t;
}

}  // namespace kelt::kelt_core::auth
