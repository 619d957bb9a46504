// The customer portal as the built program meets it in the sign-in tests: a fake portal over
// HTTPS on 127.0.0.1 that kelt.ini points at, and a stub xdg-open first on PATH that records
// its arguments.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelt_runner.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace kelt::testing {

class PortalTest : public ::testing::Test {
 protected:
  struct Reply {
    int status = 200;
    std::string body;
  };

  void SetUp() override {
    WriteKeltIni(PortalSettings());
    device = {200, R"({"user_code":"UC-1","device_code":"DEVICE-1","interval":1,)"
                   R"("verification_uri":")" +
                       portal.Url("/setup/connect") + "\"}"};
    grant = {200, TokenBody("ACCESS-1", "REFRESH-1")};
    refresh = {200, TokenBody("ACCESS-2", "")};
    userinfo = {200, R"({"user_id":"005U","email":"ada@example.com","given_name":"Ada",)"
                     R"("family_name":"Byron","updated_at":"2026-01-01T10:00:00Z"})"};
    content = {200, R"({"success":true,"message":"","errorCode":null,"data":[]})"};
    portal.Handle("/services/oauth2/token", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
      std::lock_guard l(mu);
      std::string kind = req.body.find("response_type=device_code") != std::string::npos ? "device"
                         : req.body.find("grant_type=device") != std::string::npos       ? "grant"
                                                                                   : "refresh";
      calls.push_back(kind);
      bodies.push_back(req.body);
      const Reply& r = kind == "device" ? device : kind == "grant" ? grant : refresh;
      res.status = r.status;
      res.set_content(r.body, "application/json");
    });
    Route("/services/oauth2/userinfo", "userinfo", userinfo);
    Route("/services/apexrest/trovia/v1/userContentAccess", "content", content);

    bin = MakeTempDir("bin");
    opened = bin + "/opened";
    StubBrowser(0);
  }

  // The kelt.ini lines that point the program at the fake portal.
  std::string PortalSettings() const {
    return "sfOauthBaseUrl = " + portal.Url("/services/") + "\nsfClientId = client-1\n";
  }

  // The stub opener records its argument count and arguments, one per line, and exits with
  // `status`.
  void StubBrowser(int status) {
    WriteTestFile(bin + "/xdg-open", "#!/bin/sh\necho \"$#\" >> '" + opened +
                                         "'\nfor a in \"$@\"; do echo \"$a\" >> '" + opened +
                                         "'; done\nexit " + std::to_string(status) + "\n");
    ::chmod((bin + "/xdg-open").c_str(), 0755);
  }
  std::string Opened() {
    struct stat st;
    return ::stat(opened.c_str(), &st) == 0 ? ReadTestFile(opened) : "";
  }

  static KeltOptions Env(std::map<std::string, std::string> env) {
    KeltOptions o;
    o.env = std::move(env);
    return o;
  }
  static KeltOptions Stdin(std::string text) {
    KeltOptions o;
    o.stdin_text = std::move(text);
    return o;
  }

  // A run with the stub opener first on PATH.
  KeltResult Run(const std::vector<std::string>& args, KeltOptions opts = {}) {
    const char* path = std::getenv("PATH");
    opts.env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
    return RunKelt(args, opts);
  }

  // Changes an answer between runs.
  void Answer(Reply& which, int status, std::string body) {
    std::lock_guard l(mu);
    which = {status, std::move(body)};
  }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard l(mu);
    return bodies;
  }

  // The verification URL as the tool shows it (the user code added to the query).
  std::string VerificationUrl() const { return portal.Url("/setup/connect") + "?user_code=UC-1"; }

  std::string TokenBody(const std::string& access, const std::string& refresh_token) const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::string b = R"({"access_token":")" + access +
                    R"(","token_type":"Bearer","scope":"api","instance_url":")" + portal.Url("/") +
                    R"(","issued_at":")" + std::to_string(ms) + "\"";
    if (!refresh_token.empty()) b += R"(,"refresh_token":")" + refresh_token + "\"";
    return b + "}";
  }

  FixtureServer portal;
  std::mutex mu;
  Reply device, grant, refresh, userinfo, content;
  std::vector<std::string> calls, bodies;
  std::string bin, opened;

 private:
  void Route(const std::string& path, const std::string& name, Reply& reply) {
    portal.Handle(path, [this, name, &reply](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu);
      calls.push_back(name);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
  }
};

}  // namespace kelt::testing
