/*
 * Collects load failures in one process-wide list under a mutex and adds them to error texts on
 * request.
 */
#include "base/shared_libs.h"

#include <mutex>

namespace kelt::shared_libs {

namespace {
std::mutex g_mu;
// Call with g_mu held. The list is never destroyed, so it stays usable while static objects are
// torn down at exit.
std::vector<std::string>& Noted() {
  static std::vector<std::string>& noted = *new std::vector<std::string>();
  return noted;
}
}  // namespace

std::string NoteUnusable(const std::string& library, const std::string& reason) {
  std::string text = library + " could not be loaded: " + reason;
  std::lock_guard lock(g_mu);
  Noted().push_back(text);
  return text;
}

std::vector<std::string> Unusable() {
  std::lock_guard lock(g_mu);
  return Noted();
}

std::string WithUnusable(std::string text) {
  for (const std::string& why : Unusable()) {
    // Searching the growing text also means that a reason noted twice is added once.
    if (text.find(why) == std::string::npos) text += "\n" + why;
  }
  return text;
}

}  // namespace kelt::shared_libs
