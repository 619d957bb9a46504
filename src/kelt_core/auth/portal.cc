/*
 * Sends requests to the signed-in user's portal instance and unwraps the replies. The two endpoint
 * functions build a POST and pass it to MakeAuthenticatedRequest, which checks the sign-in first
 * and answers a 401 with one refresh and a second send. The token is not passed between these
 * steps: each send reads it from the store, which is how the repeat picks up the refreshed one.
 */
#include "kelt_core/auth/portal.h"

#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "kelt_core/auth/store.h"
#include "kelt_core/auth/transport.h"

namespace kelt::kelt_core::auth {

namespace {

// Overwrites the first entry whose name matches under KeyEqualFold, spelling included, so a later
// call replaces an earlier value instead of adding a second header.
void SetHeader(std::vector<std::pair<std::string, std::string>>& headers, const std::string& name,
               const std::string& value) {
  for (auto& [k, v] : headers) {
    if (json::detail::KeyEqualFold(k, name)) {
      k = name;
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string JoinInstanceURL(std::string base, std::string path) {
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(path.begin());
  return base + "/" + path;
}

std::pair<SalesforceResponse, Error> SendAuthenticated(const SalesforceRequestOptions& opts) {
  auto [auth, err] = GetAuth();
  if (err) return {{}, Errorf("failed to get auth data: %w", err)};
  if (!auth || !auth->Token) return {{}, ErrNotAuthenticated()};
  // Refers into this call's own copy of the sign-in, so clearing the cache on another thread does
  // not invalidate it.
  const Token& token = *auth->Token;
  auto [req, rerr] =
      internal::NewRequest(opts.Method, JoinInstanceURL(token.InstanceURL, opts.Path));
  if (rerr) return {{}, Errorf("failed to create request: %w", rerr)};
  SetHeader(req.headers, "Authorization",
            (token.TokenType.empty() ? std::string("Bearer") : token.TokenType) + " " +
                token.AccessToken);
  SetHeader(req.headers, "Accept", "application/json");
  if (const auto* raw = std::get_if<std::string>(&opts.Body)) {
    req.body = *raw;
    // An empty value keeps the client from adding a form content type of its own.
    SetHeader(req.headers, "Content-Type", "");
  } else if (const auto* value = std::get_if<json::Value>(&opts.Body)) {
    req.body = json::Dump(*value);
    SetHeader(req.headers, "Content-Type", "application/json");
  }
  // Runs last so that the caller's headers win over the defaults above, Authorization and
  // Content-Type included.
  for (const auto& [k, v] : opts.Headers) SetHeader(req.headers, k, v);
  auto [resp, send_err] =
      internal::Send(req, "HTTP request failed: %w", "failed to read response body: %w");
  if (send_err) return {{}, send_err};
  SalesforceResponse out;
  out.StatusCode = resp.status;
  out.Headers = resp.headers;
  out.Body = resp.body;
  return {out, Error()};
}

}  // namespace

std::pair<SalesforceResponse, Error> MakeAuthenticatedRequest(
    const SalesforceRequestOptions& opts) {
  // May itself refresh a token close to its end or delete a sign-in left idle too long, so it has
  // to come before the send.
  auto [status, err] = CheckAuthStatus();
  if (err) return {{}, Errorf("failed to check auth status: %w", err)};
  if (!status.Authenticated) return {{}, ErrNotAuthenticated()};
  auto [resp, serr] = SendAuthenticated(opts);
  if (serr) return {{}, serr};
  // Other statuses, 500 for instance, come back without an error; callers must look at StatusCode
  // themselves.
  if (resp.StatusCode != 401) return {resp, Error()};
  // On failure the 401 reply is returned beside the error.
  if (Error rerr = RefreshAccessToken())
    return {resp, Errorf("request returned 401 and refresh failed: %w", rerr)};
  return SendAuthenticated(opts);
}

std::pair<std::vector<ManifestRemote>, Error> GetUserContentAccess() {
  SalesforceRequestOptions opts;
  opts.Method = "POST";
  opts.Path = "/services/apexrest/trovia/v1/userContentAccess";
  opts.Body = json::Value::object();
  auto [resp, err] = MakeAuthenticatedRequest(opts);
  if (err) return {{}, Errorf("failed to call userContentAccess: %w", err)};
  // Tested before parsing, so an error page that is not JSON is reported by its status and an
  // excerpt, not as a parse failure.
  if (resp.StatusCode < 200 || resp.StatusCode > 299)
    return {{},
            Errorf("userContentAccess returned status %d: %s", resp.StatusCode,
                   internal::BodyExcerpt(resp.Body))};
  SFResponse<std::vector<ManifestRemote>> envelope;
  if (Error perr = resp.ParseJSONResponse(envelope))
    return {{}, Errorf("failed to parse userContentAccess response: %w", perr)};
  if (Error eerr = envelope.Err()) return {{}, Errorf("userContentAccess: %w", eerr)};
  return {envelope.Data, Error()};
}

std::pair<SFResponse<ArchiveURLData>, Error> GetArchiveURLForUser(const std::string& archive_link) {
  SalesforceRequestOptions opts;
  opts.Method = "POST";
  opts.Path = "/services/apexrest/trovia/v1/getArchiveURLForUser";
  json::Value body = json::Value::object();
  body["archiveP2Links"] = archive_link;
  opts.Body = body;
  auto [resp, err] = MakeAuthenticatedRequest(opts);
  if (err) return {{}, Errorf("failed to call getArchiveURLForUser: %w", err)};
  SFResponse<ArchiveURLData> envelope;
  // Parsed before the status is looked at, so an error envelope sent with, say, a 403 still yields
  // the portal's own error; the status is only named when the body cannot be parsed.
  if (Error perr = resp.ParseJSONResponse(envelope)) {
    Error parse = Errorf("failed to parse getArchiveURLForUser response: %w", perr);
    if (resp.StatusCode < 200 || resp.StatusCode > 299)
      return {{}, Errorf("getArchiveURLForUser returned status %d: %w", resp.StatusCode, parse)};
    return {{}, parse};
  }
  // The envelope accompanies the error, so the caller can still read the reply.
  if (Error eerr = envelope.Err()) return {envelope, Errorf("getArchiveURLForUser: %w", eerr)};
  return {envelope, Error()};
}

}  // namespace kelt::kelt_core::auth
