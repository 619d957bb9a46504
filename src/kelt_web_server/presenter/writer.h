// List replies written straight to compact JSON text from the records' field tables, byte for
// byte as json::Marshal writes them: a list reply of thousands of packages would otherwise
// exist once more as a tree of small allocations.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace kelt::kelt_web_server::presenter {

// The whole list as compact JSON, "[]" when it is empty (a list reply is never null).
template <class T>
std::string ListJSON(const std::vector<T>& list) {
  if (list.empty()) return "[]";
  std::string out;
  // Room for the usual record and the envelope around it: growing a megabyte text by
  // doubling would write every byte once more, and touch twice the memory.
  out.reserve(64 + list.size() * 512);
  json::AppendMarshal(out, list);
  return out;
}

}  // namespace kelt::kelt_web_server::presenter
