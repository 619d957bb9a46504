/*
 * Turns engine options into argument texts and settles which installed packages a dependency
 * resolution works with. The mapping tests each option value's shape in turn and falls back to its
 * general text form when no shape matches. The package look-up prefers the caller's list and
 * otherwise waits for the background read.
 */
#include "kelt_engines/engines_api/engines_api.h"

#include "base/format.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_engines::engines_api {

namespace {

// A JSON array whose entries are all texts.
bool IsTextList(const json::Value& v) {
  // An empty array passes, so an option holding one still gets an entry, with an empty text.
  if (!v.is_array()) return false;
  for (const auto& x : v)
    if (!x.is_string()) return false;
  return true;
}

// A JSON object whose values are all lists of texts.
bool IsEngineTextLists(const json::Value& v) {
  if (!v.is_object()) return false;
  for (const auto& [k, x] : v.items())
    if (!IsTextList(x)) return false;
  return true;
}

std::string JoinTexts(const json::Value& list, const std::string& delimiter) {
  // The reference keeps the blank alive: binding the conditional's temporary extends its life to
  // the end of the function.
  const std::string& sep = delimiter.empty() ? std::string(" ") : delimiter;
  std::string out;
  bool first = true;
  for (const auto& x : list) {
    if (!first) out += sep;
    first = false;
    out += x.get_ref<const std::string&>();
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> EngineOptions::EngineOptionsToCmdMapping(
    const std::string& delimiter, const std::string& engineName) const {
  std::map<std::string, std::string> out;
  if (!Options) return out;
  for (const auto& [name, value] : *Options) {
    if (value.is_boolean()) {
      if (value.get<bool>()) out[name] = "true";
    } else if (IsTextList(value)) {
      out[name] = JoinTexts(value, delimiter);
    } else if (IsEngineTextLists(value)) {
      // Only the exact engine name counts; a map without it gives no entry.
      for (const auto& [engine, list] : value.items()) {
        if (engine == engineName) out[name] = JoinTexts(list, delimiter);
      }
    } else if (value.is_string()) {
      out[name] = value.get_ref<const std::string&>();
    } else {
      // Numbers, nulls and mixed lists such as ["a", 1] end up here, since one non-text entry
      // fails the list test.
      out[name] = Sprintf("%v", value);
    }
  }
  return out;
}

std::vector<LocalPackage> InstalledPackagesOf(const EngineParams& params,
                                              std::future<AsyncResult>& pending) {
  if (params.LocalPkgs) return *params.LocalPkgs;
  if (!pending.valid()) return {};
  // Blocks until the read has finished and uses the future up, so a second call with the same one
  // is not possible.
  auto [read, err] = ExtractAsyncData<std::vector<LocalPackage>>(pending.get(), "ReadLocals");
  if (err) {
    kelt_libs::logger::LogError("Error extracting local packages: %v", err);
    return {};
  }
  return read;
}

}  // namespace kelt::kelt_engines::engines_api
