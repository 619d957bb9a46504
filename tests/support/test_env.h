// Every test runs with HOME set to a fresh temporary folder, removed after the test.
#pragma once

#include <string>

namespace kelt::testing {

// The current test's HOME.
const std::string& TestHome();
// A fresh folder inside the test's HOME.
std::string MakeTempDir(const std::string& name = "tmp");
// Writes a file (creating parent folders); throws on failure.
void WriteTestFile(const std::string& path, const std::string& data);
std::string ReadTestFile(const std::string& path);

}  // namespace kelt::testing
