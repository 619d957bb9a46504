// settings.toml: the user's editable settings file in the tool folder.
//
// Its sections are registered once at start-up. The first EnsureDefaults writes the file
// with a header and every section's template; later calls append only the sections that
// the file does not declare, byte for byte after what is there. Every read and every write
// applies the same strict check: a key that SettingsToml does not declare is an error, and
// an invalid file is reported and never rewritten.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "kelt_core/metadata/shared_records.h"

namespace kelt::kelt_libs::settings {

// One manifest source: a short name and the manifest base URL ("manifest.zip" is appended
// by the caller).
using ManifestRemote = kelt_core::metadata::ManifestRemote;

struct RemotesSection {
  std::vector<ManifestRemote> Sources;  // [[remotes.sources]]
};

// The whole document.
struct SettingsToml {
  RemotesSection Remotes;  // [remotes]
};

// What the decoder saw in the file beside the document.
struct MetaData {
  // Every key path the file defines (tables included; entries of an array of tables add
  // their keys under the array's path), in document order.
  std::vector<std::vector<std::string>> Keys;
  // The keys that SettingsToml does not declare, as dotted paths, in document order.
  std::vector<std::string> Undecoded;

  bool IsDefined(const std::vector<std::string>& path) const;
};

// A section written as an array of tables, generic over its entry record.
template <class T>
struct ArraySection {
  std::string Header;  // "<parent table>.<key>"
  std::function<std::vector<T>(const SettingsToml&)> Load;
  std::function<std::string(const T&)> Key;
  std::function<std::string(const T&)> Render;
  std::function<Error(const T&)> ValidateEntry;
};

// The check of a decoded document (given the file's path for its messages).
using ValidateFunc = std::function<Error(const SettingsToml&, const std::string& path)>;

struct ArraySectionOptions {
  std::string BootstrapTemplate;
  ValidateFunc Validate;
};

// One entry of the section registry.
struct SectionDefaults {
  std::string Name;  // the section's top-level table
  ValidateFunc Validate;
  std::function<bool(const MetaData&)> IsAbsent;
  std::string BootstrapTemplate;
};

// "settings.toml does not exist": returned itself, so callers can compare with Is.
const Error& ErrMissing();

// The manifest sources.
extern const ArraySection<ManifestRemote> remotesSection;

// The registry in registration order.
const std::vector<SectionDefaults>& sectionRegistry();

// Writes the file when it is missing, appends the sections it lacks, and only logs (returns
// no error for) a file that cannot be read or fails the check, leaving it untouched.
Error EnsureDefaults(const std::string& keltDir);

// The file's text (header and section templates) as the first EnsureDefaults writes it.
std::string BootstrapText();

// Splits a header at its last "." into parent table and key.
std::tuple<std::string, std::string, Error> arraySectionTableKey(const std::string& header);

template <class T>
Error validateArraySectionDescriptor(const ArraySection<T>& s) {
  if (s.Header.empty()) return Error::New("array section header is empty");
  if (!s.Load) return Errorf("array section [[%s]] Load is nil", s.Header);
  if (!s.Key) return Errorf("array section [[%s]] Key is nil", s.Header);
  if (!s.Render) return Errorf("array section [[%s]] Render is nil", s.Header);
  return std::get<2>(arraySectionTableKey(s.Header));
}

namespace internal {
std::tuple<SettingsToml, MetaData, Error> readWithMetadata(const std::string& keltDir);
// Adds `entry` to the registry, or stops the program when `err` (a bad descriptor) is set.
void registerSection(Error err, SectionDefaults entry);
std::vector<std::string> splitHeader(const std::string& header);
}  // namespace internal

// Adds a registry entry for `s`; called during initialisation only. A malformed descriptor
// is a programming error and stops the program.
template <class T>
void RegisterArraySection(const ArraySection<T>& s, ArraySectionOptions opts) {
  Error err = validateArraySectionDescriptor(s);
  auto [parent, key, split_err] = arraySectionTableKey(s.Header);
  (void)key;
  (void)split_err;
  std::vector<std::string> parts = internal::splitHeader(s.Header);
  internal::registerSection(
      err, SectionDefaults{parent, std::move(opts.Validate),
                           [parts](const MetaData& md) { return !md.IsDefined(parts); },
                           std::move(opts.BootstrapTemplate)});
}

// The section's entries as the file gives them. A missing file is ErrMissing; an invalid
// one is the same error that EnsureDefaults logs.
template <class T>
std::pair<std::vector<T>, Error> loadArraySection(const std::string& keltDir,
                                                  const ArraySection<T>& s) {
  auto [doc, md, err] = internal::readWithMetadata(keltDir);
  if (err) return {{}, err};
  return {s.Load(doc), Error()};
}

}  // namespace kelt::kelt_libs::settings
