/*
 * Puts a stored type, or the exception in flight, into words for the error messages built in
 * async.h.
 */
#include "base/async.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace kelt::async_detail {

std::string TypeInfoName(const std::type_info& t) {
  if (t == typeid(std::string)) return "string";
  if (t == typeid(int)) return "int";
  if (t == typeid(int64_t)) return "int64";
  if (t == typeid(bool)) return "bool";
  if (t == typeid(double)) return "float64";
  if (t == typeid(std::vector<std::string>)) return "[]string";
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so the pointer must release it with std::free, not
  // delete.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception being handled so the clauses below can pick its text by type; called
    // outside a catch block, this would end the program.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.Message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace kelt::async_detail
