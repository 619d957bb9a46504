// The helpers of the libraries the program opens on first use (lazy_*.cc).
#pragma once

#include <dlfcn.h>

#include <string>

#include "base/shared_libs.h"

namespace kelt::lazy {

// Points `fn` at the library's function `name`; false when the library lacks it.
template <class F>
bool Bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

// After a failed dlopen or Bind: notes the loader's reason for `library`, so that a failure
// the user sees can name it, and returns the text that the library's error calls give.
inline std::string NoteUnusable(const char* library) {
  const char* why = dlerror();
  return shared_libs::NoteUnusable(library, why ? why : "unknown reason");
}

}  // namespace kelt::lazy
