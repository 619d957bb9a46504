// What a piece of code writes to standard error (the diagnostic log among others).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/test_env.h"

namespace kelt::testing {

inline std::string CapturedStderr(const std::function<void()>& run) {
  std::string path = MakeTempDir("log") + "/err";
  int saved = dup(STDERR_FILENO);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDERR_FILENO);
  run();
  dup2(saved, STDERR_FILENO);
  close(fd);
  close(saved);
  return ReadTestFile(path);
}

}  // namespace kelt::testing
