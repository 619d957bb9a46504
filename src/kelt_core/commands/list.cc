// List: the user-selectable ids, the content and versions of packages with their
// installations, and the dependency graphs of one id, of the whole catalogue or of a recipe.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "kelt_core/commands/internal/catalogue.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_core/commands/internal/dep_graph.h"
#include "kelt_core/commands/internal/install.h"
#include "kelt_core/commands/internal/recipe_file.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/listed_package.h"
#include "kelt_core/metadata/version.h"
#include "kelt_libs/logger/logger.h"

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

using kelt_core::metadata::IdVersionOf;
using kelt_core::metadata::ListedDependency;
using kelt_core::metadata::ListedPackage;
using kelt_core::metadata::PkgSemVer;
using kelt_core::metadata::color::Color;
using kelt_core::metadata::color::Println;

std::string makeString(const ListedPackage& r) {
  std::string s = r.Package::String(kelt_core::metadata::kFormatDefault);
  if (!r.Installations.empty()) {
    s += "  Installation:\n";
    for (const auto& p : r.Installations) s += Sprintf("    %s\n", p);
  }
  if (!r.ListDependencies.empty()) {
    s += "  Dependencies:\n";
    for (const auto& d : r.ListDependencies) {
      s += Sprintf("    Id: %s\n", d.Id);
      if (!d.Version.empty()) s += Sprintf("    Version: %s\n", d.Version);
      if (!d.Installations.empty()) {
        s += "    Installation:\n";
        for (const auto& p : d.Installations) s += Sprintf("      %s\n", p);
      }
    }
  }
  return s;
}

// A version read once: semantically when it reads for its installer type, else as text.
struct versionKey {
  const std::string* text = nullptr;
  bool semantic = false;
  semver::Version sem;
};

versionKey readVersion(const std::string& version, const std::string& installerType) {
  versionKey k;
  k.text = &version;
  auto [v, err] = PkgSemVer(version, installerType);
  if (!err) {
    k.semantic = true;
    k.sem = std::move(v);
  }
  return k;
}

// -1, 0 or 1: semantic order when both versions read, else the byte order of the texts.
int compareVersions(const versionKey& a, const versionKey& b) {
  if (a.semantic && b.semantic) return semver::Compare(a.sem, b.sem);
  const int c = a.text->compare(*b.text);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The order an insertion sort gives the keys: each key in turn goes right after the last one
// placed so far that it does not sort before, or first when there is none. The mixed order
// above is not transitive, so its outcome depends on the method (and std::sort would not
// tolerate it); this gives that method's outcome in n log n. The placed keys sit in a treap by
// position whose subtrees know their least key of each kind a newcomer compares against:
// semantic keys semantically, unreadable keys by text, and all keys by text.
class insertionOrder {
 public:
  explicit insertionOrder(const std::vector<versionKey>& keys) : keys_(keys), nodes_(keys.size()) {
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    int root = -1;
    for (size_t i = 0; i < keys.size(); ++i) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      nodes_[i].priority = seed;
      pull(static_cast<int>(i));
      const versionKey& k = keys[i];
      const long after = k.semantic ? std::max(rightmostNotAbove(root, kSemantic, k),
                                               rightmostNotAbove(root, kUnread, k))
                                    : rightmostNotAbove(root, kText, k);
      int left = -1, right = -1;
      split(root, static_cast<size_t>(after + 1), left, right);
      root = merge(merge(left, static_cast<int>(i)), right);
    }
    root_ = root;
  }

  // The key indices in sorted order.
  std::vector<size_t> Order() const {
    std::vector<size_t> out;
    out.reserve(nodes_.size());
    std::vector<int> stack;
    for (int t = root_; t >= 0 || !stack.empty();) {
      for (; t >= 0; t = nodes_[t].left) stack.push_back(t);
      t = stack.back();
      stack.pop_back();
      out.push_back(static_cast<size_t>(t));
      t = nodes_[t].right;
    }
    return out;
  }

 private:
  // What a semantic newcomer compares semantically, what it compares by text, and what an
  // unreadable newcomer compares (everything, by text).
  enum Kind { kSemantic, kUnread, kText, kKinds };
  struct node {
    int left = -1, right = -1;
    size_t size = 1;
    uint64_t priority = 0;
    int least[kKinds] = {-1, -1, -1};
  };

  bool member(Kind kind, int t) const {
    return kind == kText || (kind == kSemantic) == keys_[t].semantic;
  }
  bool less(Kind kind, int a, int b) const {
    if (kind == kSemantic) return semver::Compare(keys_[a].sem, keys_[b].sem) < 0;
    return *keys_[a].text < *keys_[b].text;
  }
  // Whether placed key t is not above newcomer k (t does not sort after it).
  bool notAbove(Kind kind, int t, const versionKey& k) const {
    if (kind == kSemantic) return semver::Compare(keys_[t].sem, k.sem) <= 0;
    return *keys_[t].text <= *k.text;
  }
  int leastOf(Kind kind, int a, int b) const {
    if (a < 0) return b;
    if (b < 0) return a;
    return less(kind, b, a) ? b : a;
  }
  size_t size(int t) const { return t < 0 ? 0 : nodes_[t].size; }
  void pull(int t) {
    node& n = nodes_[t];
    n.size = 1 + size(n.left) + size(n.right);
    for (int k = 0; k < kKinds; ++k) {
      const Kind kind = static_cast<Kind>(k);
      int least = member(kind, t) ? t : -1;
      if (n.left >= 0) least = leastOf(kind, nodes_[n.left].least[k], least);
      if (n.right >= 0) least = leastOf(kind, least, nodes_[n.right].least[k]);
      n.least[k] = least;
    }
  }
  // The position of the last placed key of `kind` that is not above k, or -1.
  long rightmostNotAbove(int t, Kind kind, const versionKey& k) const {
    long base = 0;
    while (t >= 0) {
      const node& n = nodes_[t];
      const int r = n.right >= 0 ? nodes_[n.right].least[kind] : -1;
      if (r >= 0 && notAbove(kind, r, k)) {
        base += static_cast<long>(size(n.left)) + 1;
        t = n.right;
      } else if (member(kind, t) && notAbove(kind, t, k)) {
        return base + static_cast<long>(size(n.left));
      } else {
        t = n.left;
      }
    }
    return -1;
  }
  // The first `count` keys of t into `a`, the rest into `b`.
  void split(int t, size_t count, int& a, int& b) {
    if (t < 0) {
      a = b = -1;
      return;
    }
    node& n = nodes_[t];
    if (size(n.left) < count) {
      split(n.right, count - size(n.left) - 1, n.right, b);
      a = t;
    } else {
      split(n.left, count, a, n.left);
      b = t;
    }
    pull(t);
  }
  int merge(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    if (nodes_[a].priority > nodes_[b].priority) {
      nodes_[a].right = merge(nodes_[a].right, b);
      pull(a);
      return a;
    }
    nodes_[b].left = merge(a, nodes_[b].left);
    pull(b);
    return b;
  }

  const std::vector<versionKey>& keys_;
  std::vector<node> nodes_;
  int root_ = -1;
};

// The records' order by version, that of an insertion sort (see insertionOrder).
std::vector<size_t> versionOrder(const std::vector<versionKey>& keys) {
  const auto semantic =
      std::count_if(keys.begin(), keys.end(), [](const versionKey& k) { return k.semantic; });
  if (semantic != 0 && static_cast<size_t>(semantic) != keys.size())
    return insertionOrder(keys).Order();
  // All semantic or none: the order is a strict weak one, in which an insertion sort and a
  // stable sort agree.
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&keys](size_t a, size_t b) { return compareVersions(keys[a], keys[b]) < 0; });
  return order;
}

// The installed packages as the content listing looks them up: folders by id and version,
// and the newest of each id, each version read once.
class installedIndex {
 public:
  explicit installedIndex(const std::vector<LocalPackage>& locals) {
    std::unordered_map<std::string_view, versionKey> newest;
    for (const auto& l : locals) {
      byIdVersion_[{l.Id, l.Version}].push_back(&l.Path);
      versionKey k = readVersion(l.Version, l.InstallerType);
      auto at = newest.find(l.Id);
      // Of equal versions the earlier stays.
      if (at == newest.end() || compareVersions(k, at->second) > 0) {
        newest[l.Id] = std::move(k);
        latest_[l.Id] = &l.Path;
      }
    }
  }
  // The folders of id at version, in the database's order.
  std::vector<std::string> Paths(const std::string& id, const std::string& version) const {
    std::vector<std::string> out;
    if (auto it = byIdVersion_.find({id, version}); it != byIdVersion_.end())
      for (const std::string* p : it->second) out.push_back(*p);
    return out;
  }
  // The folder of the newest installed version of id, or none.
  const std::string* Latest(const std::string& id) const {
    auto it = latest_.find(id);
    return it == latest_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::vector<const std::string*>,
                     idVersionHash>
      byIdVersion_;
  std::unordered_map<std::string_view, const std::string*> latest_;
};

// A dependency with a version: every folder of that version; without one: the newest
// installed version's folder alone.
void setDependencyInstallations(ListedDependency& dep, const installedIndex& installed) {
  if (!dep.Version.empty()) {
    dep.Installations = installed.Paths(dep.Id, dep.Version);
  } else if (const std::string* latest = installed.Latest(dep.Id)) {
    dep.Installations = {*latest};
  }
}

// Makes `r` the record of `entry`, which it takes over.
void createListPkgLocal(Package&& entry, ListedPackage& r) {
  r.Virtual = entry.IsVirtual();
  r.ListDependencies.reserve(entry.Dependencies.size());
  for (auto& d : entry.Dependencies)
    r.ListDependencies.push_back({std::move(d.Id), std::move(d.Version), {}});
  static_cast<Package&>(r) = std::move(entry);
  r.Dependencies.clear();
}

std::vector<std::string> splitSlash(const std::string& ref) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t s = ref.find('/', start);
    parts.push_back(ref.substr(start, s == std::string::npos ? std::string::npos : s - start));
    if (s == std::string::npos) return parts;
    start = s + 1;
  }
}

// --- user-selectable ids ------------------------------------------------------------------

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

// Whether the entry is offered for selection: it passes the platform rule, is not of type
// "system" and is not a sub-package.
template <class Entry>
bool offeredForSelection(const Entry& e) {
  const bool installable =
      e.Archives.empty() || std::any_of(e.Archives.begin(), e.Archives.end(), [](const auto& a) {
        return metadata::InstallableHere(a.OS, a.Arch);
      });
  return installable && e.PackageType != "system" && !e.SubPackage;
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

Error decodePackages(const std::string& text, std::vector<Package>& out) {
  return json::Unmarshal(text, out);
}

// The ids the files offer, each once, in source-list order, each folder's files in its own
// order and each file's entries in theirs; the first failure in that order is returned.
// `offer(value, take)` hands each id a file's value offers to take.
template <class T, class Offer>
std::pair<std::vector<std::string>, Error> selectableIds(const catalogueFiles<T>& files,
                                                         Offer offer) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> taken;
  auto take = [&](const std::string& id) {
    if (taken.insert(id).second) ids.push_back(id);
  };
  for (const auto& src : files.sources) {
    const auto& folder = files.folders.at(src.Dir);
    if (folder.err) return {{}, folder.err};
    for (const auto& f : folder.files) {
      if (f.err) return {{}, f.err};
      offer(f.value, take);
    }
  }
  return {std::move(ids), Error()};
}

std::pair<std::vector<std::string>, Error> getPackageIds(Core& c) {
  auto [files, err] = readCatalogueFiles<offeredIds>(c, decodeOfferedIds);
  if (err) return {{}, err};
  return selectableIds(files, [](const offeredIds& o, const auto& take) {
    for (const auto& id : o.ids) take(id);
  });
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

// --- content and versions -------------------------------------------------------------------

// The records of the references (each `id` or `id/version`) over the catalogue entries of
// their ids, in version order, with their installations; the entries are moved into them.
// The installed packages (ReadLocals) are `locals`.
std::vector<ListedPackage> contentRecords(Core& c, const std::vector<Package*>& entries,
                                          const std::vector<std::string>& refs,
                                          const std::pair<std::vector<LocalPackage>, Error>& locals,
                                          bool uncOutput, bool isJSON) {
  // The entries of each id in catalogue order: the first one's index, then each one's next.
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::unordered_map<std::string_view, std::pair<size_t, size_t>> firstAndLast;
  std::vector<size_t> next(entries.size(), kNone);
  firstAndLast.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto [at, added] = firstAndLast.try_emplace(entries[i]->Id, i, i);
    if (!added) next[std::exchange(at->second.second, i)] = i;
  }
  // What each record is made of, in the references' order: an entry of the catalogue (its
  // index), or past them the one a closest match picked.
  std::vector<size_t> picks;
  picks.reserve(entries.size());
  std::vector<Package> picked;
  std::vector<uint32_t> uses(entries.size(), 0);
  for (const auto& ref : refs) {
    if (ref.find('/') == std::string::npos) {
      auto it = firstAndLast.find(ref);
      for (size_t i = it == firstAndLast.end() ? kNone : it->second.first; i != kNone;
           i = next[i]) {
        if (!entries[i]->IsInstallable()) continue;
        picks.push_back(i);
        ++uses[i];
      }
      continue;
    }
    const std::vector<std::string> parts = splitSlash(ref);
    if (parts.size() > 2) continue;
    auto it = firstAndLast.find(parts.front());
    std::vector<Package> same;
    for (size_t i = it == firstAndLast.end() ? kNone : it->second.first; i != kNone; i = next[i])
      same.push_back(*entries[i]);
    auto [chosen, perr] =
        kelt_core::metadata::SearchManifestClosestPackage(same, parts[0], parts[1], true);
    if (perr || !chosen.IsInstallable()) continue;
    picks.push_back(entries.size() + picked.size());
    picked.push_back(std::move(chosen));
  }
  auto of = [&](size_t pick) -> Package& {
    return pick < entries.size() ? *entries[pick] : picked[pick - entries.size()];
  };

  // Sorted as an index: each record is made once, in its place.
  std::vector<versionKey> keys;
  keys.reserve(picks.size());
  for (size_t p : picks) keys.push_back(readVersion(of(p).Version, of(p).InstallerType));
  const std::vector<size_t> order = versionOrder(keys);
  keys.clear();
  std::vector<ListedPackage> records(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t p = picks[order[k]];
    // A reference named twice: the records before the last copy the entry.
    if (p < entries.size() && --uses[p] != 0)
      createListPkgLocal(Package(*entries[p]), records[k]);
    else
      createListPkgLocal(std::move(of(p)), records[k]);
  }

  if (!locals.second) {
    const installedIndex installed(locals.first);
    for (auto& r : records) {
      r.Installations = installed.Paths(r.Id, r.Version);
      for (auto& d : r.ListDependencies) setDependencyInstallations(d, installed);
    }
  }
  for (auto& r : records)
    for (auto& p : r.Installations) p = c.util->ConvertToFromUnc(uncOutput, p);
  if (isJSON) {
    const bool signedIn = currentSessionIsLoggedInFn();
    for (auto& r : records)
      if (r.RestrictedType == kelt_core::metadata::kAdvertisedRestricted)
        r.RestrictedAction = signedIn ? "contact-sales" : "login";
  }
  return records;
}

std::pair<std::string, Error> printContent(Core& c, const std::vector<std::string>& ids,
                                           const std::string& filterVersion, bool listVersions,
                                           bool isJSON, bool uncOutput) {
  auto [entries, merr] = readManifest(c, ids, filterVersion);
  if (merr) return {"", merr};
  if (entries.empty()) return {"", Error::New("No packages are found")};

  if (listVersions) {
    std::vector<std::string> versions;
    for (const auto& e : entries) versions.push_back(e.Version);
    if (isJSON) return {json::MarshalIndent(versions, "", " "), Error()};
    Println(Color::kCyan, Sprintf("Versions for package %s:\n", entries.front().Id));
    for (const auto& v : versions) Println(Color::kWhite, Sprintf("  %s\n", v));
    return {"", Error()};
  }

  std::vector<Package*> of;
  of.reserve(entries.size());
  for (auto& e : entries) of.push_back(&e);
  const std::vector<ListedPackage> records =
      contentRecords(c, of, ids, c.util->ReadLocals(), uncOutput, isJSON);
  if (isJSON) {
    std::string out;
    out.reserve(records.size() * 1024);  // about what a catalogue entry takes, indented
    json::AppendMarshal(out, records, "", " ");
    return {std::move(out), Error()};
  }
  Println(Color::kCyan, "Packages content:\n");
  for (const auto& r : records) {
    Println(Color::kWhite, makeString(r) + "\n");
    const std::string hint = advertisedAccessMessage(r);
    if (!hint.empty()) Println(Color::kYellow, Sprintf("  Restricted package. %s\n", hint));
  }
  return {"", Error()};
}

// --- dependency graphs --------------------------------------------------------------------

void addIdToMap(pkgsByEngineMap& m, const std::string& engine, RecipePackage pkg) {
  m[engine].push_back(std::move(pkg));
}

std::tuple<std::vector<Dependency>, EnginesDepsMap, Error> prepareDependenciesForRecipe(
    Core& c, const pkgsByEngineMap& groups, const std::vector<Package>& manifest,
    const std::shared_ptr<EngineOptions>& engineOptions) {
  std::vector<Dependency> all;
  EnginesDepsMap byEngine;
  for (const auto& [engine, pkgs] : groups) {
    for (const auto& pkg : pkgs) {
      installParams ip;
      ip.pkgsByEngine[engine] = {pkg};
      ip.remoteFilesByEngine = remoteFilesByEngine(c, {engine});
      ip.restrictedRemoteFilesByEngine = restrictedRemoteFilesByEngine(c, {engine});
      ip.manifest = manifest;
      ip.engineOptions = engineOptions;
      auto [deps, depsByEngine, err] = buildDependencyGraph(c, ip);
      if (err) {
        const std::string name = IdVersionOf(pkg.Id, pkg.Version);
        if (!pkg.Optional)
          return {{}, {}, Errorf("error preparing dependencies for package %s: %w", name, err)};
        const std::string warning = Sprintf(
            "Warning: dependency preparation error for the optional package %s: %v", name, err);
        if (c.progressInfo()) {
          c.progressInfo()->ReportProgess(warning);
        } else {
          kelt_core::metadata::color::WriteStdout(warning + "\n");
        }
        continue;
      }
      for (const auto& d : deps) {
        bool have = false;
        for (const auto& a : all) have = have || (a.Id == d.Id && a.Version == d.Version);
        if (!have) all.push_back(d);
      }
      for (const auto& [e, list] : depsByEngine) {
        auto it = byEngine.find(e);
        if (it == byEngine.end()) {
          byEngine[e] = list;
          continue;
        }
        for (const auto& d : list) {
          bool have = false;
          for (const auto& x : it->second) have = have || x.Equal(d);
          if (!have) it->second.push_back(d);
        }
      }
    }
  }
  return {all, byEngine, Error()};
}

std::pair<std::string, Error> prepareDependenciesList(
    Core& c, const pkgsByEngineMap& groups, const std::vector<Package>& manifest, bool isJSON,
    bool isRecipe, const std::shared_ptr<EngineOptions>& engineOptions) {
  const auto engines = engineNamesOf(groups);
  const auto restricted = restrictedRemoteFilesByEngine(c, engines);
  if (Error e = ensureRemoteAuthForEngines(c, groups, manifest, restricted)) return {"", e};

  std::vector<Dependency> all;
  EnginesDepsMap byEngine;
  Error err;
  if (!isRecipe) {
    installParams ip;
    ip.pkgsByEngine = groups;
    ip.remoteFilesByEngine = remoteFilesByEngine(c, engines);
    ip.restrictedRemoteFilesByEngine = restricted;
    ip.manifest = manifest;
    ip.engineOptions = engineOptions;
    std::tie(all, byEngine, err) = buildDependencyGraph(c, ip);
  } else {
    std::tie(all, byEngine, err) = prepareDependenciesForRecipe(c, groups, manifest, engineOptions);
  }
  if (err) return {"", err};

  if (isJSON) return {json::MarshalIndent(all, "", " "), Error()};
  Println(Color::kCyan, "All Packages:\n");
  for (const auto& d : all) d.ColorPrint();
  Println(Color::kCyan, "\nPackages By Engine:\n");
  for (auto& [engine, list] : byEngine) {
    std::vector<Dependency> sorted = list;
    std::sort(sorted.begin(), sorted.end(),
              [](const Dependency& a, const Dependency& b) { return a.Id < b.Id; });
    Println(Color::kGreen, Sprintf("Engine: %s", engine));
    for (const auto& d : sorted) {
      Println(Color::kWhite, Sprintf("  %s", d.Id));
      Println(Color::kWhite, Sprintf("    Version: %s", d.Version));
      if (!d.Reference.empty()) Println(Color::kWhite, Sprintf("    Reference: %s", d.Reference));
      if (!d.Path.empty()) Println(Color::kWhite, Sprintf("    Path: %s", d.Path));
    }
  }
  return {"", Error()};
}

std::pair<std::string, Error> printDepsIds(Core& c, const std::string& id,
                                           const std::string& engine,
                                           const std::string& filterVersion, bool isJSON,
                                           const std::shared_ptr<EngineOptions>& engineOptions) {
  auto [manifest, merr] = readManifest(c, std::nullopt, "");
  if (merr) return {"", merr};
  pkgsByEngineMap groups;
  if (id == "*") {
    for (const auto& p : manifest) {
      RecipePackage r;
      r.Id = p.Id;
      r.InstallerType = p.InstallerType;
      r.Version = p.Version;
      addIdToMap(groups, p.InstallerType, std::move(r));
    }
  } else {
    auto [r, rerr] = kelt_core::metadata::MakeRecipeFromRef(id);
    if (rerr) return {"", rerr};
    if (engine != "conan" && r.Version.empty() && !filterVersion.empty()) r.Version = filterVersion;
    std::string eng = engine;
    if (eng.empty()) {
      auto [found, eerr] = kelt_core::metadata::SearchManifestEngine(manifest, r.Id, r.Version);
      if (eerr) return {"", eerr};
      eng = found;
    }
    if (r.InstallerType.empty()) r.InstallerType = eng;
    addIdToMap(groups, eng, std::move(r));
  }
  return prepareDependenciesList(c, groups, manifest, isJSON, false, engineOptions);
}

std::pair<std::string, Error> printDepsFile(Core& c, const std::string& fileName, bool isJSON,
                                            const std::shared_ptr<EngineOptions>& engineOptions) {
  auto [manifest, merr] = readManifest(c, std::nullopt, "");
  if (merr) return {"", merr};
  auto [groups, recipe, rerr] = readRecipeToMap(c, fileName, manifest, true);
  if (rerr) return {"", rerr};
  return prepareDependenciesList(c, groups, manifest, isJSON, true, engineOptions);
}

// Applies settings for one call and puts the whole configuration back on every way out.
class temporarySettings {
 public:
  explicit temporarySettings(kelt_libs::util::UtilAPI& util) : util_(util) {}
  temporarySettings(const temporarySettings&) = delete;
  temporarySettings& operator=(const temporarySettings&) = delete;
  Error Apply(const kelt_libs::util::Settings& s) {
    if (auto* u = dynamic_cast<kelt_libs::util::Util*>(&util_)) {
      snapshot_ = u->SnapshotConfig();
    } else {
      taken_ = util_.GetSettings();
    }
    active_ = true;
    return util_.UpdateSettings(s);
  }
  // A failure leaves the call's settings in force for whatever the process does next.
  Error Restore() {
    if (!active_) return Error();
    active_ = false;
    if (snapshot_) {
      // Keys the call added are removed again, not merely reset.
      if (auto* u = dynamic_cast<kelt_libs::util::Util*>(&util_))
        u->RestoreConfig(std::move(*snapshot_));
      return Error();
    }
    if (Error e = util_.UpdateSettings(taken_))
      return Errorf("the settings of the call could not be put back: %w", e);
    return Error();
  }
  ~temporarySettings() {
    if (Error e = Restore()) kelt_libs::logger::LogError("List: %v", e);
  }

 private:
  kelt_libs::util::UtilAPI& util_;
  bool active_ = false;
  std::optional<kelt_libs::util::ConfigSnapshot> snapshot_;
  kelt_libs::util::Settings taken_;
};

// Runs `list` (given the engine options) with the options' settings applied for the call.
template <class R, class Fn>
std::pair<R, Error> underListOptions(Core& c, const ListOptions& o, Fn&& list) {
  const std::map<std::string, std::string> settings = o.settings.Get();
  temporarySettings temp(*c.util);
  auto run = [&]() -> std::pair<R, Error> {
    if (!settings.empty()) {
      if (Error e = temp.Apply(settings)) return {R{}, e};
    }
    // checkUpdates is taken once the settings hold (its wrong type is reported here).
    auto [engineOptions, eerr] = createEngineOptions(o.checkUpdates);
    if (eerr) return {R{}, eerr};
    return list(engineOptions);
  };
  auto result = run();
  if (Error re = temp.Restore()) result.second = Error::Join(result.second, re);
  return result;
}

}  // namespace

std::pair<std::string, Error> Core::List(const Args& args) {
  auto [o, oerr] = ListOptions::FromArgs(args);
  if (oerr) return {"", oerr};
  const std::vector<std::string> ids = o.ids.Get();
  const bool packageIds = o.packageIds.Get(), deps = o.deps.Get(),
             listVersions = o.listVersions.Get(), isJSON = o.json.Get(),
             uncOutput = o.uncOutput.Get();
  const std::string fileName = o.fileName.Get(), filterVersion = o.filterVersion.Get(),
                    engine = o.engine.Get();
  return underListOptions<std::string>(
      *this, o, [&](const auto& engineOptions) -> std::pair<std::string, Error> {
        if (!fileName.empty()) return printDepsFile(*this, fileName, isJSON, engineOptions);
        if (deps) {
          if (ids.empty()) return {"", Error::New("id for dependencies list missed")};
          if (ids.size() > 1)
            return {"", Error::New("it shall be only one id for dependencies list")};
          return printDepsIds(*this, ids.front(), engine, filterVersion, isJSON, engineOptions);
        }
        if (ids.empty() || packageIds) return printIds(*this, isJSON);
        return printContent(*this, ids, filterVersion, listVersions, isJSON, uncOutput);
      });
}

std::optional<std::pair<std::vector<ListedPackage>, Error>> Core::ListSelectableContent(
    const Args& args) {
  using Records = std::vector<ListedPackage>;
  auto [o, oerr] = ListOptions::FromArgs(args);
  if (oerr) return std::pair<Records, Error>{{}, oerr};
  const bool uncOutput = o.uncOutput.Get();
  return underListOptions<Records>(*this, o, [&](const auto&) -> std::pair<Records, Error> {
    // The installed packages are read beside the catalogue.
    std::pair<std::vector<LocalPackage>, Error> locals;
    std::jthread localsReader;
    try {
      localsReader = std::jthread([&] { locals = util->ReadLocals(); });
    } catch (const std::system_error&) {
      locals = util->ReadLocals();
    }
    // One read of the catalogue serves both answers: the ids as the ids listing takes them,
    // then the content of those ids.
    auto [files, err] = readCatalogueFiles<std::vector<Package>>(*this, decodePackages);
    if (err) return {{}, err};
    auto [ids, ierr] = selectableIds(files, [](const std::vector<Package>& pkgs, const auto& take) {
      for (const auto& p : pkgs)
        if (offeredForSelection(p)) take(p.Id);
    });
    if (ierr) return {{}, ierr};
    // The content of no ids is the (empty) ids answer again.
    if (ids.empty()) return {{}, Error()};
    auto [entries, merr] = selectCatalogue(*this, files, ids, "");
    if (merr) return {{}, merr};
    if (entries.empty()) return {{}, Error::New("No packages are found")};
    if (localsReader.joinable()) localsReader.join();
    return {contentRecords(*this, entries, ids, locals, uncOutput, true), Error()};
  });
}

}  // namespace kelt::kelt_core::commands
