// Libraries the program opens on first use rather than at start-up. A call into one that
// cannot be opened fails with the library's generic error code, which does not say why; the
// loader's reason is kept here so that the failure the user sees can name the library.
#pragma once

#include <string>
#include <vector>

namespace kelt::shared_libs {

// Notes that `library` cannot be used, with the loader's reason (dlerror's text); returns
// the text noted, "<library> could not be loaded: <reason>".
std::string NoteUnusable(const std::string& library, const std::string& reason);
// The texts noted, in the order noted.
std::vector<std::string> Unusable();
// `text` followed, a line each, by the texts noted that it does not hold yet.
std::string WithUnusable(std::string text);

}  // namespace kelt::shared_libs
