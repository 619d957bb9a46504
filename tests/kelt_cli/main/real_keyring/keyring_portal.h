// The fake portal of the sign-in tests, for runs of the built program that keep the sign-in in
// the real Secret Service: the D-Bus session with a fresh gnome-keyring that
// run_with_keyring.sh starts. Without that session the tests skip.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "portal_fixture.h"

namespace kelt::testing {

class KeyringPortalTest : public PortalTest {
 protected:
  void SetUp() override {
    const char* marker = std::getenv("KELT_TEST_KEYRING");
    if (!marker || std::string(marker) != "1")
      GTEST_SKIP() << "no D-Bus session with a test keyring (run through run_with_keyring.sh)";
    PortalTest::SetUp();
  }

  // `opts` with the D-Bus session of the wrapper.
  static KeltOptions WithSession(KeltOptions opts = {}) {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      if (const char* v = std::getenv(name)) opts.env[name] = v;
    }
    return opts;
  }

  // A run with the stub opener first on PATH and the D-Bus session of the wrapper.
  KeltResult RunSession(const std::vector<std::string>& args, KeltOptions opts = {}) {
    return Run(args, WithSession(std::move(opts)));
  }
};

}  // namespace kelt::testing
