// List's content and versions: the records of the packages asked for, in version order, with
// their installations, and their text.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "kelt_core/commands/internal/catalogue.h"
#include "kelt_core/commands/internal/install.h"
#include "kelt_core/commands/internal/list.h"
#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/listed_package.h"
#include "kelt_core/metadata/version.h"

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

}  // namespace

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
  otherSystems elsewhere;
  auto [entries, merr] = readManifest(c, ids, filterVersion, &elsewhere);
  if (merr) return {"", merr};
  if (entries.empty()) {
    // What the catalogue has of the ids, for other systems only, is the cause.
    std::vector<Error> causes;
    for (const auto& id : ids)
      if (Error e = noArchiveHere(elsewhere, id)) causes.push_back(e);
    if (!causes.empty()) return {"", Error::Join(causes)};
    return {"", Error::New("No packages are found")};
  }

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

}  // namespace kelt::kelt_core::commands
