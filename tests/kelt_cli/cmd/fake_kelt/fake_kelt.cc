// A stand-in for a newer build of the tool in the self-update tests: a real executable of
// this machine. Its version is a text the test writes into a copy of this file, after the
// marker below: `--version` prints "KELT version: <version>"; the version "hang" never
// answers; any other call prints "new kelt" and its arguments.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// Kept in the file as it is, so that a test can find the marker and write the version.
__attribute__((used)) static volatile const char kVersion[80] = "KELT-FAKE-VERSION:0.0.0";

int main(int argc, char** argv) {
  char text[sizeof kVersion];
  for (size_t i = 0; i < sizeof kVersion; ++i) text[i] = kVersion[i];
  text[sizeof text - 1] = '\0';
  const std::string version = text + std::strlen("KELT-FAKE-VERSION:");
  if (argc == 2 && std::string(argv[1]) == "--version") {
    if (version == "hang") {
      for (;;) pause();
    }
    std::printf("KELT version: %s\n", version.c_str());
    return 0;
  }
  std::string line = "new kelt";
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  std::printf("%s\n", line.c_str());
  return 0;
}
