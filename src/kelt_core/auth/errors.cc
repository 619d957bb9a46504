/*
 * Holds the fixed errors of the sign-in. Each accessor builds its error on first call and hands
 * out that same object afterwards; it is not freed, so references stay valid during program exit.
 */
#include "kelt_core/auth/records.h"

namespace kelt::kelt_core::auth {

const Error& ErrNotAuthenticated() {
  static const Error& e = *new Error(Error::New("not authenticated"));
  return e;
}
const Error& ErrNoRefreshToken() {
  static const Error& e = *new Error(Error::New("no refresh token available"));
  return e;
}
const Error& ErrRefreshTokenExpired() {
  static const Error& e = *new Error(Error::New("refresh token expired (30 days of inactivity)"));
  return e;
}
const Error& ErrEphemeralActive() {
  static const Error& e = *new Error(Error::New("ephemeral session active; refusing to persist auth data"));
  return e;
}

}  // namespace kelt::kelt_core::auth
