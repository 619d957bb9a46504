#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

std::pair<std::vector<UpdatePkg>, Error> Core::Update(const Args&) {
  return {{}, notImplemented("Update")};
}

}  // namespace kelt::kelt_core::commands
