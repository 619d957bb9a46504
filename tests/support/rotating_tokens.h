// The refresh grant of a portal that rotates refresh tokens: each refresh token is accepted
// once and answered with a new access token and a new refresh token; a token already used
// (or never issued) is refused with 400 invalid_grant, as such portals do.
//
// For the race of two refreshes it can hold its answers: the first refresh is answered once a
// second refresh request has come in, or once somebody waits for the lock file that the
// refresh should hold (so a client that serialises its refreshes is not kept waiting); a
// refusal is answered once a condition the test gives holds (the accepted refresh saved).
// Every hold ends after kHoldLimit at the latest.
#pragma once

#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelt::testing {

// Whether a process waits to take a flock on `path` (a "->" line of /proc/locks for its inode).
inline bool SomeoneWaitsForLock(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

class RotatingTokens {
 public:
  static constexpr auto kHoldLimit = std::chrono::seconds(20);

  // `body` makes a token reply from an access token and a refresh token.
  RotatingTokens(std::string first_refresh_token,
                 std::function<std::string(const std::string&, const std::string&)> body)
      : body_(std::move(body)) {
    issued_.insert(std::move(first_refresh_token));
  }

  // Holds the first accepted refresh until a second refresh request or a waiter for
  // `lock_path`; holds refusals until `refusal_may_go` holds.
  void HoldForRace(std::string lock_path, std::function<bool()> refusal_may_go) {
    std::lock_guard l(mu_);
    lock_path_ = std::move(lock_path);
    refusal_may_go_ = std::move(refusal_may_go);
  }

  // Answers one request of the token endpoint with a refresh grant form.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.has_param("refresh_token") ? req.get_param_value("refresh_token")
                                                             : FormValue(req.body, "refresh_token");
    std::unique_lock l(mu_);
    ++requests_;
    seen_.push_back(token);
    cv_.notify_all();
    const bool accept = issued_.count(token) && !used_.count(token);
    if (!accept) {
      ++refused_;
      auto may_go = refusal_may_go_;
      l.unlock();
      if (may_go) WaitUntil(may_go);
      res.status = 400;
      res.set_content(
          R"({"error":"invalid_grant","error_description":"expired access/refresh token"})",
          "application/json");
      return;
    }
    used_.insert(token);
    ++accepted_;
    const std::string n = std::to_string(accepted_ + 1);
    const std::string access = "ACCESS-" + n, refresh = "REFRESH-" + n;
    issued_.insert(refresh);
    const bool hold = accepted_ == 1 && !lock_path_.empty();
    const std::string lock_path = lock_path_;
    if (hold) {
      const auto end = std::chrono::steady_clock::now() + kHoldLimit;
      while (requests_ < 2 && !SomeoneWaitsForLock(lock_path) &&
             std::chrono::steady_clock::now() < end)
        cv_.wait_for(l, std::chrono::milliseconds(10));
    }
    l.unlock();
    res.status = 200;
    res.set_content(body_(access, refresh), "application/json");
  }

  int Accepted() {
    std::lock_guard l(mu_);
    return accepted_;
  }
  int Refused() {
    std::lock_guard l(mu_);
    return refused_;
  }
  // The refresh tokens sent, in order.
  std::vector<std::string> Sent() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  static void WaitUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + kHoldLimit;
    while (!pred() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  static std::string FormValue(const std::string& form, const std::string& key) {
    std::stringstream in(form);
    std::string pair;
    while (std::getline(in, pair, '&')) {
      if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    }
    return "";
  }

  std::function<std::string(const std::string&, const std::string&)> body_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> issued_, used_;
  std::vector<std::string> seen_;
  int requests_ = 0, accepted_ = 0, refused_ = 0;
  std::string lock_path_;
  std::function<bool()> refusal_may_go_;
};

}  // namespace kelt::testing
