// The bytes of the stand-in program fake_kelt with `version` written in.
#pragma once

#include <string>

#include "support/test_env.h"

namespace kelt::testing {

inline std::string FakeKeltBytes(const std::string& version) {
  std::string bytes = ReadTestFile(FAKE_KELT);
  const std::string marker = "KELT-FAKE-VERSION:";
  const size_t at = bytes.find(marker);
  if (at == std::string::npos || version.size() > 60) return "";
  std::string field = version;
  field.resize(80 - marker.size(), '\0');
  bytes.replace(at + marker.size(), field.size(), field);
  return bytes;
}

}  // namespace kelt::testing
