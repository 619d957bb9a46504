// The package site of the MCP client tests: serves every file under a folder at its path
// relative to the folder, over HTTPS on 127.0.0.1 (a free port) with Range support, signed
// by the CA that the test support makes for this process.
//
//   kelt_mcp_sdk_site <folder>
//
// Prints one JSON line {"url": ..., "caFile": ...}. Each line "reload" on standard input
// re-reads the folder (a new catalogue, new archives) and is answered with "reloaded". The
// end of standard input ends the server and removes the CA.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/fixture_server.h"

namespace {

void Load(kelt::testing::FixtureServer& server, const std::filesystem::path& root) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream body;
    body << f.rdbuf();
    kelt::testing::Route r;
    r.body = body.str();
    r.ranges = true;
    r.content_type = "application/octet-stream";
    server.Set("/" + std::filesystem::relative(e.path(), root).generic_string(), std::move(r));
  }
}

// A JSON string of a path made by this program (no control characters in it).
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !std::filesystem::is_directory(argv[1])) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  kelt::testing::FixtureServer server;
  Load(server, argv[1]);
  std::cout << "{\"url\": " << Quoted(server.Url())
            << ", \"caFile\": " << Quoted(kelt::testing::FixtureServer::CaFile()) << "}"
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "reload") {
      Load(server, argv[1]);
      std::cout << "reloaded" << std::endl;
    }
  }
  return 0;
}
