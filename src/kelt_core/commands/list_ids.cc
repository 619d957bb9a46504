// List's user-selectable ids: the quick read of the catalogue's entries that keeps only what
// the selection filter needs, and the ids answer.
#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "kelt_core/commands/internal/catalogue.h"
#include "kelt_core/commands/internal/list.h"
#include "kelt_core/metadata/color.h"

namespace kelt::kelt_core::commands {
namespace {

// A field read as a T is read, and kept nowhere.
template <class T>
struct unkept {};

}  // namespace
}  // namespace kelt::kelt_core::commands

namespace kelt::json {

// Accepts what Codec<T> accepts, without making the value: texts are checked and skipped.
template <class T>
struct Codec<kelt_core::commands::unkept<T>> {
  static std::string GoType() { return Codec<T>::GoType(); }
  static bool Read(detail::Reader& r, kelt_core::commands::unkept<T>&) { return Check<T>(r); }

 private:
  template <class V>
  static bool Check(detail::Reader& r) {
    if constexpr (std::is_same_v<V, std::string>) {
      const char c = r.Peek();
      return c == 'n' ? r.Null() : c == '"' && r.Skip();
    } else if constexpr (detail::is_vector<V>::value) {
      using Item = typename V::value_type;
      const auto opened = r.NullOr('[');
      if (opened != r.kOpen) return opened == r.kNull;
      const bool drop_null = detail::is_record<Item>::value || Codec<Item>::GoType()[0] == '*';
      for (bool first = true;;) {
        auto step = r.NextItem(first);
        if (step != r.kMore) return step == r.kDone;
        if (drop_null && r.Peek() == 'n') {
          if (!r.Null()) return false;
        } else if (!Check<Item>(r)) {
          return false;
        }
      }
    } else if constexpr (detail::is_string_map<V>::value) {
      const auto opened = r.NullOr('{');
      if (opened != r.kOpen) return opened == r.kNull;
      for (bool first = true;;) {
        auto step = r.NextKey(first, r.key);
        if (step != r.kMore) return step == r.kDone;
        if (!Check<typename V::mapped_type>(r)) return false;
      }
    } else {
      V value{};
      return ReadDirect(r, value);
    }
  }
};

}  // namespace kelt::json

namespace kelt::kelt_core::commands {

namespace {

using kelt_core::metadata::color::Color;
using kelt_core::metadata::color::Println;

// A catalogue entry as the selectable ids need it: the four fields of the filter kept, every
// other one read as the whole record reads it and dropped, so that an entry the record would
// not take still stops the read. Names, keys and order are those of Package and Archive,
// field for field, so a key finds the same field in both (checked before the first use).
namespace ids {
struct Archive {
  std::string OS;
  std::string Arch;
  unkept<std::string> URL, Content, Build, ReadmeUrl;
  unkept<bool> ForceClean;
  unkept<std::string> Dir, Signature;
};
KELT_JSON_RECORD(Archive, kelt::json::Field("os", &Self::OS),
                 kelt::json::Field("arch", &Self::Arch), kelt::json::Field("url", &Self::URL),
                 kelt::json::Field("content", &Self::Content),
                 kelt::json::Field("build", &Self::Build),
                 kelt::json::Field("readmeUrl", &Self::ReadmeUrl),
                 kelt::json::Field("forceClean", &Self::ForceClean),
                 kelt::json::Field("dir", &Self::Dir),
                 kelt::json::Field("signature", &Self::Signature))

struct Package {
  std::string Id;
  unkept<std::string> InstallerType, Label, Description, Version, TargetLayout;
  unkept<std::vector<metadata::DependencyManifest>> Dependencies;
  unkept<std::string> GitRepo;
  std::vector<Archive> Archives;
  unkept<bool> Hidden;
  std::string PackageType;
  unkept<std::vector<std::string>> Tags;
  unkept<std::string> CompatibleVersion;
  bool SubPackage = false;
  unkept<std::map<std::string, std::string>> KeltPropertyMap;
  unkept<std::string> SourceUrl;
  unkept<bool> SaveContent;
  unkept<std::string> RestrictedType, ContactUrl;
};
KELT_JSON_RECORD(Package, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("installerType", &Self::InstallerType),
                 kelt::json::Field("label", &Self::Label),
                 kelt::json::Field("description", &Self::Description),
                 kelt::json::Field("version", &Self::Version),
                 kelt::json::Field("targetLayout", &Self::TargetLayout),
                 kelt::json::Field("dependencies", &Self::Dependencies),
                 kelt::json::Field("gitRepo", &Self::GitRepo),
                 kelt::json::Field("archives", &Self::Archives),
                 kelt::json::Field("hidden", &Self::Hidden),
                 kelt::json::Field("packageType", &Self::PackageType),
                 kelt::json::Field("tags", &Self::Tags),
                 kelt::json::Field("compatibleVersion", &Self::CompatibleVersion),
                 kelt::json::Field("subPackage", &Self::SubPackage),
                 kelt::json::Field("keltPropertyMap", &Self::KeltPropertyMap),
                 kelt::json::Field("sourceUrl", &Self::SourceUrl),
                 kelt::json::Field("saveContent", &Self::SaveContent),
                 kelt::json::Field("restrictedType", &Self::RestrictedType),
                 kelt::json::Field("contactUrl", &Self::ContactUrl))
}  // namespace ids

// The keys of a record's fields with the types they read as.
template <class R>
std::vector<std::pair<std::string, std::string>> fieldsOf() {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const char* key, const auto& member, unsigned) {
    out.emplace_back(key, json::Codec<std::decay_t<decltype(member)>>::GoType());
  };
  const R probe{};
  json::detail::ForEachField<R, const R>(probe, add);
  return out;
}

Error decodeOfferedIds(const std::string& text, offeredIds& out) {
  static const bool alike = fieldsOf<ids::Package>() == fieldsOf<Package>() &&
                            fieldsOf<ids::Archive>() == fieldsOf<metadata::Archive>();
  if (alike) {
    try {
      std::vector<ids::Package> entries;
      if (json::ReadText(text, entries)) {
        for (auto& e : entries)
          if (offeredForSelection(e)) out.ids.push_back(std::move(e.Id));
        return Error();
      }
    } catch (...) {  // the whole records meet the same and report it their way
    }
    out.ids.clear();
  }
  // What the quick read leaves (a syntax error, a value of the wrong type, a number beyond a
  // double and the like) is read as whole records, as it always was.
  std::vector<Package> pkgs;
  if (Error e = json::Unmarshal(text, pkgs)) return e;
  for (auto& p : pkgs)
    if (offeredForSelection(p)) out.ids.push_back(std::move(p.Id));
  return Error();
}

std::pair<std::vector<std::string>, Error> getPackageIds(Core& c) {
  auto [files, err] = readCatalogueFiles<offeredIds>(c, decodeOfferedIds);
  if (err) return {{}, err};
  return selectableIds(files, [](const offeredIds& o, const auto& take) {
    for (const auto& id : o.ids) take(id);
  });
}

}  // namespace

Error decodePackages(const std::string& text, std::vector<Package>& out) {
  return json::Unmarshal(text, out);
}

std::pair<std::string, Error> printIds(Core& c, bool isJSON) {
  auto [ids, err] = getPackageIds(c);
  if (err) return {"", err};
  if (isJSON) return {json::MarshalIndent(ids, "", " "), Error()};
  std::sort(ids.begin(), ids.end());
  Println(Color::kCyan, "User selectable IDs:");
  for (const auto& id : ids) Println(Color::kWhite, Sprintf("   %s", id));
  return {"", Error()};
}

}  // namespace kelt::kelt_core::commands
