// The token store (system keyring plus auth.json in the tool folder), the in-process cache,
// the in-memory session built from a refresh token, and the time rules of the sign-in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_core/auth/records.h"

namespace kelt::kelt_core::auth {

inline constexpr const char* kKeyringService = "kelt-oauth";
inline constexpr const char* kKeyringAccessToken = "access_token";
inline constexpr const char* kKeyringRefreshToken = "refresh_token";

inline constexpr int64_t kAccessTokenLifeSec = 7200;
inline constexpr int64_t kRefreshWindowSec = 300;
inline constexpr int64_t kRefreshTokenIdleLimitSec = 30 * 24 * 3600;

// The current sign-in: the in-memory session's, else the cached or stored one; none when
// nobody is signed in.
std::pair<std::optional<Auth>, Error> GetAuth();
// Whether the current sign-in has an access token (no expiry test; errors count as false).
bool CurrentSessionIsLoggedIn();
// Stores a token reply (and the user, when given). Refused during an in-memory session.
Error SaveAuth(const std::optional<TokenResponse>& token, const std::optional<UserInfo>& user);
// Removes the stored sign-in (keyring entries and auth.json), also during a session. Entries
// that are not there are no error; a keyring that fails otherwise is, after auth.json is gone,
// and that error answers Is(ErrKeyringNotCleared()).
Error DeleteAuth();
// Wrapped by DeleteAuth's error when the keyring could not be cleared.
const Error& ErrKeyringNotCleared();
Error RefreshAccessToken();
// Refreshes the access token when 300 s or less of its life remain.
Error EnsureValidAccessToken();
// A valid access token, or "" when nobody is signed in or no refresh is possible.
std::pair<std::string, Error> GetAccessToken();
// Who is signed in, without the network.
std::pair<AuthStatus, Error> Status();
// Who is signed in, refreshing when needed; failures answer "not authenticated".
std::pair<AuthStatus, Error> CheckAuthStatus();
std::pair<bool, Error> IsRefreshTokenExpired();
std::pair<bool, Error> PruneIfExpired();
Error InitAuthStorage();
// Whether the keyring of the stored sign-in answers: a look-up of the access-token entry, no
// entry being an answer too. Nothing is written or changed.
Error CheckKeyring();
// The failure of a sign-in that cannot be kept because the keyring does not answer (`cause`,
// CheckKeyring's failure), with how to sign in without one.
Error KeyringUnreachable(const Error& cause);
void ClearAuthCache();

std::pair<std::vector<ManifestRemote>, Error> GetRestrictedManifestRemotes();
Error SaveRestrictedManifestRemotes(const std::vector<ManifestRemote>& remotes);
Error FetchAndSaveUserContentAccess();

bool HasEphemeralSession();
// Starts the in-memory session from a refresh token; nothing is written anywhere.
Error LoadEphemeralFromRefreshToken(const std::string& refresh_token);

namespace internal {
// Forgets the cache, the session and the storage paths (tests start each case afresh).
void ResetState();
// Called between GetAuth's load of the stored sign-in and its store into the cache (tests
// put a racing save there).
extern std::function<void()> afterAuthLoadFn;
}  // namespace internal

}  // namespace kelt::kelt_core::auth
