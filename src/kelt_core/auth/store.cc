#include "kelt_core/auth/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "base/atomic_file.h"
#include "base/defer.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "kelt_core/auth/hooks.h"
#include "kelt_core/auth/keyring.h"
#include "kelt_core/auth/oauth.h"
#include "kelt_core/auth/portal.h"
#include "kelt_core/auth/transport.h"

namespace kelt::kelt_core::auth {

// What auth.json holds: everything about the sign-in except the two tokens.
struct AuthData : TokenDetails {
  Time TokenUpdatedAt;
  Time RefreshTokenLastUsed;
  std::string UserID;
  std::string Email;
  std::string FirstName;
  std::string LastName;
  Time UserUpdatedAt;
  std::vector<ManifestRemote> ManifestRemotes;
};
KELT_JSON_RECORD(
    AuthData, kelt::json::Field("token_type", &Self::TokenType, kelt::json::kOmitEmpty),
    kelt::json::Field("scope", &Self::Scope, kelt::json::kOmitEmpty),
    kelt::json::Field("id", &Self::ID, kelt::json::kOmitEmpty),
    kelt::json::Field("instance_url", &Self::InstanceURL, kelt::json::kOmitEmpty),
    kelt::json::Field("issued_at", &Self::IssuedAt, kelt::json::kOmitEmpty),
    kelt::json::Field("sfdc_community_id", &Self::SfdcCommunityID, kelt::json::kOmitEmpty),
    kelt::json::Field("sfdc_community_url", &Self::SfdcCommunityURL, kelt::json::kOmitEmpty),
    kelt::json::Field("signature", &Self::Signature, kelt::json::kOmitEmpty),
    kelt::json::Field("token_updated_at", &Self::TokenUpdatedAt),
    kelt::json::Field("refresh_token_last_used", &Self::RefreshTokenLastUsed),
    kelt::json::Field("user_id", &Self::UserID, kelt::json::kOmitEmpty),
    kelt::json::Field("email", &Self::Email, kelt::json::kOmitEmpty),
    kelt::json::Field("first_name", &Self::FirstName, kelt::json::kOmitEmpty),
    kelt::json::Field("last_name", &Self::LastName, kelt::json::kOmitEmpty),
    kelt::json::Field("user_updated_at", &Self::UserUpdatedAt),
    kelt::json::Field("manifest_remotes", &Self::ManifestRemotes, kelt::json::kOmitEmpty))

const Error& ErrKeyringNotCleared() {
  static const Error& e = *new Error(Error::New("the keyring was not cleared"));
  return e;
}

namespace {

struct EphemeralSession {
  Auth auth;
  std::vector<ManifestRemote> remotes;
};

// The in-process cache of the stored sign-in.
std::shared_mutex g_cache_mu;
std::optional<Auth> g_cache;
bool g_cache_valid = false;
// Bumped by every clear: a load that began before a clear (a save racing it) must not put
// what it read back into the cache.
uint64_t g_cache_generation = 0;

// The in-memory session; once made it lasts for the life of the process.
std::shared_mutex g_session_mu;
std::optional<EphemeralSession> g_session;

std::mutex g_paths_mu;
std::string g_auth_path;
std::string g_lock_path;

std::optional<EphemeralSession> Session() {
  std::shared_lock lock(g_session_mu);
  return g_session;
}

std::pair<std::string, std::string> Paths() {
  std::lock_guard lock(g_paths_mu);
  return {g_auth_path, g_lock_path};
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(nowFn().time_since_epoch()).count();
}

// Sign of (now - ms), with the clock's full precision.
int CompareNowTo(int64_t ms) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(nowFn().time_since_epoch());
  auto now_ms = std::chrono::floor<std::chrono::milliseconds>(now);
  if (now_ms.count() != ms) return now_ms.count() < ms ? -1 : 1;
  return now > now_ms ? 1 : 0;
}

// A token whose issue time is unknown never ends.
bool HasKnownEnd(const Token& t) {
  return t.IssuedAt > 0 && t.IssuedAt < std::numeric_limits<int64_t>::max() / 2;
}

// 300 s or less of the token's life left (already expired included).
bool InRefreshWindow(const Token& t) {
  if (!HasKnownEnd(t)) return false;
  return CompareNowTo(t.IssuedAt + (kAccessTokenLifeSec - kRefreshWindowSec) * 1000) >= 0;
}

bool FullyExpired(const Token& t) {
  if (!HasKnownEnd(t)) return false;
  return CompareNowTo(t.IssuedAt + kAccessTokenLifeSec * 1000) > 0;
}

// The error codes of an OAuth token reply that reject the grant itself (RFC 6749, 5.2).
bool IsOAuthRejection(const std::string& code) {
  static constexpr const char* kCodes[] = {"invalid_grant",          "invalid_client",
                                           "unauthorized_client",    "invalid_request",
                                           "unsupported_grant_type", "invalid_scope"};
  for (const char* c : kCodes)
    if (code == c) return true;
  return false;
}

bool IsNoRefresh(const Error& e) {
  return e.Is(ErrNoRefreshToken()) || e.Is(ErrRefreshTokenExpired());
}

Error EnsurePaths() {
  if (!Paths().first.empty()) return Error();
  return InitAuthStorage();
}

// auth.lock is held across a refresh grant, so nobody but this account may open it: a reader
// could take the flock as well and keep every sign-in operation waiting. The file is made with
// mode 0600, and one left wider by an older release is narrowed. It is never removed (see
// base/filelock.h).
void PrivateLockFile(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // FileMutexLock reports why
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

Error LockAuthFile(Defer& unlock) {
  const std::string lock_path = Paths().second;
  PrivateLockFile(lock_path);
  auto [release, err] = Utils()->FileMutexLock(lock_path);
  if (err) return Errorf("failed to acquire lock: %w", err);
  unlock.Set([release, lock_path] { Utils()->FileMutexUnlock(release, lock_path); });
  return Error();
}

// Reads auth.json; the caller holds auth.lock.
std::pair<AuthData, Error> ReadAuthDataLocked() {
  const std::string file = Paths().first;
  AuthData data;
  if (!fs::PathExists(file)) return {data, Error()};
  auto [text, err] = fs::ReadFile(file);
  if (err) {
    if (IsNotExist(err)) return {data, Error()};
    return {data, Errorf("failed to read auth.json: %w", err)};
  }
  if (text.empty()) return {data, Error()};
  if (Error perr = json::Unmarshal(text, data))
    return {AuthData{}, Errorf("failed to parse auth.json: %w", internal::ScrubParseError(perr))};
  return {data, Error()};
}

// Writes auth.json through auth.json.tmp (flushed to disk) and a rename; the caller holds
// auth.lock. On failure the temporary file is removed and auth.json stays as it was.
Error WriteAuthDataLocked(const AuthData& data) {
  const std::string file = Paths().first;
  AtomicFile out(file, file + ".tmp", 0600);
  const std::string text = json::MarshalIndent(data, "", "  ");
  Error err = out.Create();
  if (!err) err = out.Write(text);
  if (!err) err = out.Close();
  if (err) return Errorf("failed to write temp file: %w", err);
  if (::chmod(out.copy_path().c_str(), 0600) != 0)
    return Errorf("failed to set temp file permissions: %w",
                  PathError("chmod", out.copy_path(), errno));
  if (Error rerr = out.Rename()) return Errorf("failed to rename temp file: %w", rerr);
  if (::chmod(file.c_str(), 0600) != 0)
    return Errorf("failed to set file permissions: %w", PathError("chmod", file, errno));
  return Error();
}

std::pair<AuthData, Error> ReadAuthData() {
  if (Error err = EnsurePaths()) return {{}, err};
  Defer unlock;
  if (Error err = LockAuthFile(unlock)) return {{}, err};
  return ReadAuthDataLocked();
}

// Read, change and write auth.json; the caller holds auth.lock. Read failures are wrapped
// "failed to read auth data: %w", write failures with `write_context`.
Error UpdateAuthDataLocked(const std::function<void(AuthData&)>& change,
                           const char* write_context) {
  auto [data, err] = ReadAuthDataLocked();
  if (err) return Errorf("failed to read auth data: %w", err);
  change(data);
  if (Error werr = WriteAuthDataLocked(data)) return Errorf(write_context, werr);
  return Error();
}

// The same under one hold of auth.lock, so that two processes cannot lose each other's
// updates.
Error UpdateAuthData(const std::function<void(AuthData&)>& change, const char* write_context) {
  if (Error err = EnsurePaths()) return err;
  Defer unlock;
  if (Error err = LockAuthFile(unlock)) return Errorf("failed to read auth data: %w", err);
  return UpdateAuthDataLocked(change, write_context);
}

// Removes auth.json; the caller holds auth.lock.
Error RemoveAuthDataLocked() {
  const std::string file = Paths().first;
  if (!fs::PathExists(file)) return Error();
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return Errorf("failed to delete auth.json: %w", PathError("remove", file, errno));
  return Error();
}

// Loads the stored sign-in (auth.json and the keyring) as one; the caller holds auth.lock.
// `data` receives what auth.json holds.
std::pair<std::optional<Auth>, Error> LoadStoredAuthLocked(AuthData* data_out = nullptr) {
  auto [data, err] = ReadAuthDataLocked();
  if (err) return {std::nullopt, Errorf("failed to read auth data: %w", err)};
  if (data_out) *data_out = data;
  const bool has_token = !data.TokenType.empty() || data.IssuedAt != 0;
  const bool has_user = !data.UserID.empty() || !data.Email.empty();
  if (!has_token && !has_user) return {std::nullopt, Error()};
  Auth auth;
  if (has_token) {
    auto keyring = CurrentKeyring();
    auto [access, kerr] = keyring->Get(kKeyringService, kKeyringAccessToken);
    if (IsKeyringNotFound(kerr)) return {std::nullopt, Error()};
    if (kerr) return {std::nullopt, Errorf("failed to get access token from keyring: %w", kerr)};
    auto [refresh, rerr] = keyring->Get(kKeyringService, kKeyringRefreshToken);
    Token t;
    t.AccessToken = access;
    if (!rerr) t.RefreshToken = refresh;
    static_cast<TokenDetails&>(t) = data;
    t.UpdatedAt = data.TokenUpdatedAt;
    auth.Token = t;
  }
  if (has_user) {
    UserInfo u;
    u.UserID = data.UserID;
    u.Email = data.Email;
    u.FirstName = data.FirstName;
    u.LastName = data.LastName;
    u.UpdatedAt = data.UserUpdatedAt;
    auth.UserInfo = u;
  }
  return {auth, Error()};
}

// The file and the keyring are read under one hold of auth.lock, so a save or a deletion by
// another process is seen whole or not at all.
std::pair<std::optional<Auth>, Error> LoadStoredAuth() {
  if (Error err = InitAuthStorage()) return {std::nullopt, err};
  Defer unlock;
  if (Error err = LockAuthFile(unlock))
    return {std::nullopt, Errorf("failed to read auth data: %w", err)};
  return LoadStoredAuthLocked();
}

// SaveAuth once storage is set up; the caller holds auth.lock.
Error SaveAuthLocked(const TokenResponse& token, const std::optional<UserInfo>& user) {
  auto keyring = CurrentKeyring();
  if (!token.AccessToken.empty()) {
    if (Error err = keyring->Set(kKeyringService, kKeyringAccessToken, token.AccessToken))
      return Errorf("failed to save access token to keyring: %w", err);
  }
  // From here on the keyring may differ from what the cache holds.
  Defer clear([] { ClearAuthCache(); });
  if (!token.RefreshToken.empty()) {
    if (Error err = keyring->Set(kKeyringService, kKeyringRefreshToken, token.RefreshToken))
      return Errorf("failed to save refresh token to keyring: %w", err);
  } else {
    (void)keyring->Delete(kKeyringService, kKeyringRefreshToken);
  }
  const Time now = Time::Local(nowFn());
  const int64_t now_ms = NowMillis();
  return UpdateAuthDataLocked(
      [&](AuthData& d) {
        static_cast<TokenDetails&>(d) = token;
        d.IssuedAt = token.IssuedAt != 0 ? token.IssuedAt : now_ms;
        d.TokenUpdatedAt = now;
        d.RefreshTokenLastUsed = now;
        if (user) {
          d.UserID = user->UserID;
          d.Email = user->Email;
          d.FirstName = user->FirstName;
          d.LastName = user->LastName;
          d.UserUpdatedAt = now;
        }
      },
      "failed to save auth data: %w");
}

// DeleteAuth once storage is set up; the caller holds auth.lock.
Error DeleteAuthLocked() {
  auto keyring = CurrentKeyring();
  // An entry that is not there is nothing to delete. Any other failure (a keyring that cannot
  // be reached) leaves the tokens in it, and a sign-out must not pass for done while they are.
  // The file goes all the same: without it no process uses them, and a later sign-out where
  // the keyring answers removes them.
  Error keyring_err;
  for (const char* entry : {kKeyringAccessToken, kKeyringRefreshToken}) {
    Error e = keyring->Delete(kKeyringService, entry);
    if (e && !IsKeyringNotFound(e) && !keyring_err) keyring_err = e;
  }
  Error err = RemoveAuthDataLocked();
  ClearAuthCache();
  if (err) return err;
  if (keyring_err)
    return Error::Wrap("failed to delete tokens from keyring: " + keyring_err.Message(),
                       Error::Join(keyring_err, ErrKeyringNotCleared()));
  return Error();
}

bool IdleLimitPassed(const AuthData& data) {
  if (data.RefreshTokenLastUsed.IsZero()) return false;
  const Time now = Time::Local(nowFn());
  return now.After(data.RefreshTokenLastUsed.AddSeconds(kRefreshTokenIdleLimitSec));
}

// A session sign-in from a refresh token: the refresh grant, nothing stored.
std::pair<Auth, Error> BuildSessionAuth(const OAuthConfig& cfg, const std::string& refresh_token) {
  auto [reply, err] = exchangeRefreshToken(cfg, refresh_token);
  if (err) return {{}, Errorf("refresh token exchange: %w", err)};
  if (reply.AccessToken.empty()) return {{}, Error::New("token response missing access_token")};
  if (reply.RefreshToken.empty()) reply.RefreshToken = refresh_token;
  Auth auth;
  auth.Token = reply.ToToken();
  return {auth, Error()};
}

Error RefreshSession() {
  auto session = Session();
  if (!session || !session->auth.Token || session->auth.Token->RefreshToken.empty())
    return ErrNoRefreshToken();
  auto [cfg, err] = DefaultOAuthConfig();
  if (err) return Errorf("oauth config: %w", err);
  auto [auth, berr] = BuildSessionAuth(cfg, session->auth.Token->RefreshToken);
  if (berr) return berr;
  std::unique_lock lock(g_session_mu);
  if (g_session) g_session->auth = auth;
  return Error();
}

}  // namespace

Error InitAuthStorage() {
  const std::string dir = Utils()->KeltDir();
  if (Error err = fs::MkdirAll(dir, 0755))
    return Errorf("failed to create .kelt directory: %w", err);
  std::lock_guard lock(g_paths_mu);
  g_auth_path = path::Join(dir, "auth.json");
  g_lock_path = path::Join(dir, "auth.lock");
  return Error();
}

Error CheckKeyring() {
  auto [secret, err] = CurrentKeyring()->Get(kKeyringService, kKeyringAccessToken);
  (void)secret;
  if (err && !IsKeyringNotFound(err)) return err;
  return Error();
}

Error KeyringUnreachable(const Error& cause) {
  return Errorf(
      "the system keyring cannot be reached, so a sign-in cannot be kept: %w\n"
      "To sign in without a keyring, run 'kelt auth login --export-token' on a desktop and "
      "pass the token to kelt here with --token-file <path> or $KELT_SECURE_TOKEN",
      cause);
}

void ClearAuthCache() {
  std::unique_lock lock(g_cache_mu);
  g_cache.reset();
  g_cache_valid = false;
  ++g_cache_generation;
}

std::pair<std::optional<Auth>, Error> GetAuth() {
  if (auto session = Session()) return {session->auth, Error()};
  uint64_t generation = 0;
  {
    std::shared_lock lock(g_cache_mu);
    if (g_cache_valid) return {g_cache, Error()};
    generation = g_cache_generation;
  }
  auto [auth, err] = LoadStoredAuth();
  if (err) return {std::nullopt, err};
  if (internal::afterAuthLoadFn) internal::afterAuthLoadFn();
  std::unique_lock lock(g_cache_mu);
  if (g_cache_generation == generation) {
    g_cache = auth;
    g_cache_valid = true;
  }
  return {auth, Error()};
}

bool CurrentSessionIsLoggedIn() {
  auto [auth, err] = GetAuth();
  return !err && auth && auth->Token && !auth->Token->AccessToken.empty();
}

Error SaveAuth(const std::optional<TokenResponse>& token, const std::optional<UserInfo>& user) {
  if (HasEphemeralSession()) return ErrEphemeralActive();
  if (!token) return Error::New("SaveAuth: token is nil");
  if (Error err = InitAuthStorage()) return err;
  // The keyring and the file change under one hold of auth.lock: a refresh in another process
  // sees the old sign-in or the new one, never the new tokens beside the old details.
  Defer unlock;
  if (Error err = LockAuthFile(unlock)) return Errorf("failed to save auth data: %w", err);
  return SaveAuthLocked(*token, user);
}

Error DeleteAuth() {
  if (Error err = InitAuthStorage()) return err;
  Defer unlock;
  if (Error err = LockAuthFile(unlock)) {
    ClearAuthCache();
    return err;
  }
  return DeleteAuthLocked();
}

namespace {

// Refreshes the token `seen`, the one the caller judged: compared with a token read again here,
// a refresh another thread saved meanwhile would look like the caller's own and be sent again.
Error RefreshSeenToken(const Token& seen) {
  auto [cfg, err] = DefaultOAuthConfig();
  if (err) return Errorf("failed to get OAuth config: %w", err);
  if (seen.RefreshToken.empty()) return ErrNoRefreshToken();

  // A portal that rotates refresh tokens accepts each one once. Holding auth.lock from the
  // read of the stored token to the save of the answer makes another process's refresh of
  // the same token wait here, and find the new one when it gets the lock.
  Defer unlock;
  if (Error lerr = LockAuthFile(unlock))
    return Errorf("failed to get auth data: %w", Errorf("failed to read auth data: %w", lerr));
  AuthData data;
  auto [stored, serr] = LoadStoredAuthLocked(&data);
  if (serr) return Errorf("failed to get auth data: %w", serr);
  // What this process saw may be older than the store.
  ClearAuthCache();
  if (!stored || !stored->Token || stored->Token->RefreshToken.empty()) return ErrNoRefreshToken();
  const Token& current = *stored->Token;
  const bool changed =
      current.AccessToken != seen.AccessToken || current.RefreshToken != seen.RefreshToken;
  // Another process refreshed (or signed in) meanwhile: its token is the answer.
  if (changed && !InRefreshWindow(current)) return Error();

  if (IdleLimitPassed(data)) {
    (void)DeleteAuthLocked();
    return ErrRefreshTokenExpired();
  }
  int status = 0;
  auto [reply, rerr] = exchangeRefreshToken(cfg, current.RefreshToken, &status);
  if (rerr) {
    // Only the portal's own OAuth rejection of the refresh token ends the sign-in; a network
    // failure, a server error or an error page of a proxy in between keeps it for a retry.
    // And only the refused token's: a sign-in stored since (by a writer that did not wait for
    // the lock) stays.
    if (IsOAuthRejection(reply.Error)) {
      auto [now_stored, kerr] = CurrentKeyring()->Get(kKeyringService, kKeyringRefreshToken);
      if (!kerr && now_stored == current.RefreshToken) (void)DeleteAuthLocked();
    }
    return Errorf("failed to refresh token: %w", rerr);
  }
  // Without a new access token nothing was refreshed: saving the reply would make the old
  // token look new for another two hours.
  if (reply.AccessToken.empty())
    return Errorf("failed to refresh token: %w", Error::New("token response missing access_token"));
  // The portal may keep the refresh token as it is; saving an empty one would delete it.
  if (reply.RefreshToken.empty()) reply.RefreshToken = current.RefreshToken;
  return SaveAuthLocked(reply, stored->UserInfo);
}

}  // namespace

Error RefreshAccessToken() {
  if (HasEphemeralSession()) return RefreshSession();
  auto [seen, aerr] = GetAuth();
  if (aerr) return Errorf("failed to get auth data: %w", aerr);
  if (!seen || !seen->Token || seen->Token->RefreshToken.empty()) return ErrNoRefreshToken();
  return RefreshSeenToken(*seen->Token);
}

std::pair<bool, Error> IsRefreshTokenExpired() {
  if (HasEphemeralSession()) return {false, Error()};
  auto [data, err] = ReadAuthData();
  if (err) return {false, err};
  return {IdleLimitPassed(data), Error()};
}

std::pair<bool, Error> PruneIfExpired() {
  if (HasEphemeralSession()) return {false, Error()};
  auto [expired, err] = IsRefreshTokenExpired();
  if (err) return {false, err};
  if (!expired) return {false, Error()};
  if (Error derr = DeleteAuth()) return {false, derr};
  return {true, Error()};
}

Error EnsureValidAccessToken() {
  if (auto session = Session()) {
    if (session->auth.Token && InRefreshWindow(*session->auth.Token)) return RefreshSession();
    return Error();
  }
  auto [auth, err] = GetAuth();
  if (err) return err;
  if (auth && auth->Token && InRefreshWindow(*auth->Token)) {
    if (auth->Token->RefreshToken.empty()) return ErrNoRefreshToken();
    return RefreshSeenToken(*auth->Token);
  }
  return Error();
}

std::pair<std::string, Error> GetAccessToken() {
  if (Error err = EnsureValidAccessToken()) {
    if (IsNoRefresh(err)) return {"", Error()};
    return {"", err};
  }
  if (auto session = Session()) {
    return {session->auth.Token ? session->auth.Token->AccessToken : "", Error()};
  }
  auto [auth, err] = GetAuth();
  if (err) return {"", err};
  if (!auth || !auth->Token) return {"", Error()};
  return {auth->Token->AccessToken, Error()};
}

std::pair<AuthStatus, Error> Status() {
  AuthStatus st;
  if (auto session = Session()) {
    st.Ephemeral = true;
    st.Authenticated = session->auth.Token.has_value();
    return {st, Error()};
  }
  auto [auth, err] = GetAuth();
  if (err) return {st, err};
  if (auth && auth->Token && auth->UserInfo) {
    st.Authenticated = true;
    st.UserInfo = auth->UserInfo;
  }
  return {st, Error()};
}

std::pair<AuthStatus, Error> CheckAuthStatus() {
  if (auto [pruned, perr] = PruneIfExpired(); !perr && pruned) return {AuthStatus{}, Error()};
  std::optional<Auth> noted;
  if (auto session = Session()) {
    noted = session->auth;
  } else if (auto [auth, err] = GetAuth(); !err) {
    noted = auth;
  }
  Error err = EnsureValidAccessToken();
  if (!err) return Status();
  AuthStatus st;
  st.Ephemeral = HasEphemeralSession();
  // A sign-in that the portal refused is deleted: the answer is that of nobody signed in.
  if (!st.Ephemeral) {
    auto [still, gerr] = GetAuth();
    if (gerr || !still || !still->Token) return {st, Error()};
  }
  // A token still inside its life stays usable when only the refresh failed.
  if (noted && noted->Token && !FullyExpired(*noted->Token) && !IsNoRefresh(err)) {
    st.Authenticated = true;
    st.UserInfo = noted->UserInfo;
  }
  return {st, Error()};
}

std::pair<std::vector<ManifestRemote>, Error> GetRestrictedManifestRemotes() {
  if (auto session = Session()) return {session->remotes, Error()};
  auto [data, err] = ReadAuthData();
  if (err) return {{}, err};
  return {data.ManifestRemotes, Error()};
}

Error SaveRestrictedManifestRemotes(const std::vector<ManifestRemote>& remotes) {
  if (HasEphemeralSession())
    return Error::New(
        "refusing to persist restricted manifest remotes while an ephemeral session is active");
  return UpdateAuthData([&](AuthData& d) { d.ManifestRemotes = remotes; }, "%w");
}

Error FetchAndSaveUserContentAccess() {
  if (HasEphemeralSession()) return Error();
  auto [remotes, err] = GetUserContentAccess();
  if (err) return Errorf("failed to fetch user content access: %w", err);
  if (remotes.empty()) return Error();
  if (Error serr = SaveRestrictedManifestRemotes(remotes))
    return Errorf("failed to save restricted manifest remotes: %w", serr);
  return Error();
}

bool HasEphemeralSession() {
  std::shared_lock lock(g_session_mu);
  return g_session.has_value();
}

Error LoadEphemeralFromRefreshToken(const std::string& refresh_token) {
  if (refresh_token.empty()) return Error::New("refresh token is empty");
  auto [cfg, err] = DefaultOAuthConfig();
  if (err) return Errorf("oauth config: %w", err);
  auto [auth, berr] = BuildSessionAuth(cfg, refresh_token);
  if (berr) return berr;
  {
    std::unique_lock lock(g_session_mu);
    if (!g_session) g_session.emplace();
    g_session->auth = auth;
  }
  // The session stays even when the portal does not name the restricted sources now.
  if (auto [remotes, rerr] = GetUserContentAccess(); !rerr) {
    std::unique_lock lock(g_session_mu);
    g_session->remotes = remotes;
  }
  return Error();
}

namespace internal {
std::function<void()> afterAuthLoadFn;

void ResetState() {
  ClearAuthCache();
  {
    std::unique_lock lock(g_session_mu);
    g_session.reset();
  }
  std::lock_guard lock(g_paths_mu);
  g_auth_path.clear();
  g_lock_path.clear();
}
}  // namespace internal

}  // namespace kelt::kelt_core::auth
