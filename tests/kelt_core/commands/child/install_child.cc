// A second process that installs packages into $HOME's tool folder through a Core of its own,
// for the tests of installs running at once and of installs killed half-way.
//
//   kelt_core_install_child <ref>...
//
// Prints the JSON result on standard output and the error on standard error; exits 0 when
// the install reported no error, 1 otherwise.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kelt_core/commands/internal/core.h"
#include "kelt_libs/logger/logger.h"

int main(int argc, char** argv) {
  using namespace kelt::kelt_core::commands;
  std::vector<std::string> refs(argv + 1, argv + argc);
  auto core = NewCore();
  auto [out, err] = core->Install(Args{{"refs", refs}, {"json", true}});
  std::fputs(out.c_str(), stdout);
  if (err) std::fputs(err.Message().c_str(), stderr);
  kelt::kelt_libs::logger::FlushLog();
  return err ? 1 : 0;
}
