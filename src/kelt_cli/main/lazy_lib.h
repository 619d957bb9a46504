// The one helper of the libraries the program opens on first use (lazy_*.cc).
#pragma once

#include <dlfcn.h>

namespace kelt::lazy {

// Points `fn` at the library's function `name`; false when the library lacks it.
template <class F>
bool Bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace kelt::lazy
