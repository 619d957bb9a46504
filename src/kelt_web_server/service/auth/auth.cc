/*
 * Runs the device-code sign-in, the logout and the status query for the web pages. FetchDeviceCode
 * returns a code at once and leaves a thread in handleDeviceCodeAuth to wait for the approval,
 * save the token and announce the outcome through the hub. Sign-ins are numbered in order of
 * start, so that Logout can cancel those begun so far and a late older one cannot replace a newer
 * one. mu_ guards these numbers and the cancel flags, tasks_mu_ the threads; the two are not held
 * together.
 */
#include "kelt_web_server/service/auth/auth.h"

#include "kelt_core/auth/oauth.h"
#include "kelt_core/auth/store.h"
#include "kelt_core/commands/core.h"
#include "kelt_web_server/http/stdlog.h"
#include "kelt_web_server/presenter/convert.h"

namespace kelt::kelt_web_server::service::auth {

using http::StdLog;
using http::StdLogf;
namespace ka = kelt_core::auth;

Service::Service(Options options) : o_(std::move(options)) {
  if (!o_.auth) o_.auth = ka::DefaultManager();
  if (!o_.fetchUserContentAccess)
    o_.fetchUserContentAccess = [] { return ka::FetchAndSaveUserContentAccess(); };
  if (!o_.clearEngineAuth)
    o_.clearEngineAuth = [] { return kelt_core::commands::NewCoreAPI()->ClearAllEngineAuth(); };
  if (!o_.checkKeyring) o_.checkKeyring = [] { return ka::CheckKeyring(); };
}

// The caller holds mu_. The flags end the waiting; the number also catches a sign-in that has its
// token but not yet the lock. With started_ at 3, sign-ins 1 to 3 are discarded and the next, 4,
// is unaffected.
void Service::cancelPending() {
  cancelledThrough_ = started_;
  for (auto& flag : pending_) flag->store(true);
  pending_.clear();
}

Service::~Service() {
  {
    // No waiting for a code that nobody approves; a sign-in that has got its token ends.
    std::lock_guard lk(mu_);
    for (auto& flag : pending_) flag->store(true);
  }
  // The threads use this object, so they are joined before its members go, and outside tasks_mu_.
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

std::pair<presenter::DeviceCodeResponse, Error> Service::FetchDeviceCode() {
  // The sign-in is kept in the keyring: without one, say so before the user approves it.
  if (Error kerr = o_.checkKeyring()) {
    Error err = ka::KeyringUnreachable(kerr);
    StdLog("Failed to fetch device code:", err);
    return {{}, err};
  }
  auto [dc, err] = o_.auth->FetchDeviceCode();
  if (err) {
    StdLog("Failed to fetch device code:", err);
    return {{}, err};
  }
  presenter::DeviceCodeResponse out{
      dc.UserCode, o_.auth->GetVerificationURLWithUserCode(dc.VerificationUri, dc.UserCode)};
  uint64_t generation;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    // Number and flag are registered under one lock, so a logout sees both or neither.
    std::lock_guard lk(mu_);
    generation = ++started_;
    pending_.push_back(cancelled);
  }
  // Starting a thread can throw; the flag is then withdrawn, while the number stays used.
  try {
    std::lock_guard lk(tasks_mu_);
    tasks_.emplace_back([this, dc = dc, generation, cancelled] {
      handleDeviceCodeAuth(dc, generation, cancelled);
    });
  } catch (const std::exception& e) {
    {
      std::lock_guard lk(mu_);
      std::erase(pending_, cancelled);
    }
    return {{}, Errorf("could not start the sign-in with error: %v", Error::New(e.what()))};
  }
  return {out, Error()};
}

void Service::handleDeviceCodeAuth(ka::DeviceCodeResponse dc, uint64_t generation,
                                   std::shared_ptr<std::atomic<bool>> cancelled) {
  auto [result, err] = [&] {
    ka::PollCancelScope scope(cancelled);
    return o_.auth->CompleteDeviceCodeLogin(dc, nullptr);
  }();
  {
    // Held until the result is saved and sent: a logout either comes first and cancels this
    // number, or comes later and deletes what was saved.
    std::lock_guard lk(mu_);
    std::erase(pending_, cancelled);
    // The destructor sets only the flag, so there a login that succeeded is still saved.
    if (generation <= cancelledThrough_ || (err && cancelled->load())) {
      StdLogf("Discarding sign-in %v: cancelled since it started", generation);
      return;
    }
    // If 2 completes before 1, then 1 is dropped here, even when it failed; if 1 completes first,
    // 2 replaces it.
    if (newestSucceeded_ > generation) {
      StdLogf("Discarding sign-in %v: a newer sign-in has completed", generation);
      return;
    }
    // What the pages are told: the error itself may quote the portal's reply, which is for
    // the log only.
    std::string told;
    if (err) {
      // A failed user-identity request still leaves a usable token: it is kept, as the
      // command line keeps it.
      const bool got_token = !result.Token.AccessToken.empty();
      if (got_token) (void)o_.auth->SaveAuth(result.Token, std::nullopt);
      told = got_token ? "Sign-in failed: the portal did not return the user's details."
                       : "Sign-in failed: the portal did not grant access.";
    } else if (Error serr = o_.auth->SaveAuth(result.Token, result.UserInfo)) {
      err = Errorf("failed to save auth data: %w", serr);
      // The keyring may have become unreachable since FetchDeviceCode checked it.
      Error kerr = o_.checkKeyring();
      told = kerr ? ka::KeyringUnreachable(kerr).Message()
                  : "Sign-in failed: the sign-in could not be saved.";
    }
    if (err) {
      StdLogf("Error during login flow: %v", err);
      json::Value data = json::Value::object();
      data["error"] = told;
      o_.send("", hub::NewMessage(hub::kAuthError, data));
      return;
    }
    // Set only after a full success, so a failed sign-in does not shut out an older one still
    // waiting.
    newestSucceeded_ = generation;
    json::Value user = result.UserInfo ? json::ToValue(presenter::FromSignInUser(*result.UserInfo))
                                       : json::Value();
    o_.send("", hub::NewMessage(hub::kAuthSuccess, user));
    StdLog("Auth data saved and websocket message sent to all clients");
  }
  // Runs without mu_, so a slow request does not block a logout; on failure the sign-in stands.
  if (Error ferr = o_.fetchUserContentAccess()) {
    StdLogf("Warning: failed to fetch user content access: %v", ferr);
    return;
  }
  o_.send("", hub::NewMessage(hub::kRemotesUpdated, nullptr));
}

Error Service::Logout() {
  {
    // Before the sign-in is deleted: a pending one must not store its token afterwards.
    std::lock_guard lk(mu_);
    cancelPending();
  }
  // On failure the pending sign-ins stay cancelled, but the engines' sign-ins are kept and no
  // message is sent.
  if (Error err = o_.auth->DeleteAuth()) return Errorf("failed to delete auth data: %w", err);
  // The engines' sign-ins to restricted remotes go too, as with the command line's logout.
  if (Error err = o_.clearEngineAuth()) StdLog("Warning: failed to clear engine sign-ins:", err);
  o_.send("", hub::NewMessage(hub::kRemotesUpdated, nullptr));
  return Error();
}

std::pair<presenter::AuthStatusResponse, Error> Service::CheckAuthStatus() {
  auto [st, err] = o_.auth->CheckAuthStatus();
  if (err) return {{}, Errorf("failed to check auth status: %w", err)};
  presenter::AuthStatusResponse out;
  out.Authenticated = st.Authenticated;
  // Left null without a user record, which omits "user_info" from the reply.
  if (st.UserInfo)
    out.UserInfo = std::make_shared<presenter::UserInfo>(presenter::FromSignInUser(*st.UserInfo));
  return {out, Error()};
}

}  // namespace kelt::kelt_web_server::service::auth
