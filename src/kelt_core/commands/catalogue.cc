// Manifest sources, the catalogue read and its searches, engine remote files and the engines'
// sign-in to restricted remotes.
#include "kelt_core/commands/internal/catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/parallel.h"
#include "base/path.h"
#include "base/url.h"
#include "kelt_core/auth/manager.h"
#include "kelt_core/auth/portal.h"
#include "kelt_core/auth/store.h"
#include "kelt_core/commands/internal/install.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/metadata/strutil.h"
#include "kelt_core/metadata/version.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/settings/settings.h"

namespace kelt::kelt_core::commands {

using kelt_core::metadata::ManifestRemote;
using kelt_libs::logger::Log;
using kelt_libs::logger::LogError;

std::function<Error(const std::string&)> ensureDefaultRemotesFn =
    kelt_libs::settings::EnsureDefaults;
std::function<std::pair<std::vector<ManifestRemote>, Error>()> getRestrictedManifestRemotesFn =
    auth::GetRestrictedManifestRemotes;
std::function<std::pair<std::optional<auth::Auth>, Error>()> getAuthFn = auth::GetAuth;
std::function<std::pair<metadata::SFResponse<metadata::ArchiveURLData>, Error>(const std::string&)>
    getArchiveURLFn = auth::GetArchiveURLForUser;
std::function<std::shared_ptr<auth::AuthAPI>()> authAPIFn = [] {
  return std::static_pointer_cast<auth::AuthAPI>(auth::DefaultManager());
};

const Error& ErrAnonymousRemoteAuthRequired() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // destroyed at exit. Callers recognise the case with Is on a wrapped error.
  static const Error& e = *new Error(Error::New(
      "anonymous session: KELT access token required to authenticate restricted remotes"));
  return e;
}

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return json::detail::KeyEqualFold(a, b);
}

bool isHTTPS(const std::string& u) {
  auto [parsed, err] = url::Parse(u);
  return !err && parsed.scheme == "https" && !parsed.host.empty();
}

// Hidden-restricted sources come from the portal and carry signed download addresses: they
// are used only over TLS.
bool hrURLAllowed(const std::string& u, const char* what, const std::string& name) {
  if (isHTTPS(u)) return true;
  LogError("skipping restricted manifest %s of remote %q: only https is allowed", what, name);
  return false;
}

}  // namespace

std::string manifestURLFromBase(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return "manifest.zip";
  if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".zip") == 0) return base;
  return base + "/manifest.zip";
}

// Returns null when there is no access token to ask the portal with, and callers must test for
// that. Only the token's presence is looked at here, not its expiry; a token the portal refuses
// shows up as an error when the resolver is called.
RestrictedURLResolver makeRestrictedURLResolver() {
  auto [a, err] = getAuthFn();
  if (err || !a || !a->Token || a->Token->AccessToken.empty()) return nullptr;
  return [](const std::string& link) -> std::pair<std::string, Error> {
    auto [resp, rerr] = getArchiveURLFn(link);
    if (rerr) return {"", Errorf("restricted URL resolution failed: %w", rerr)};
    // A reply without an address is made an error, since syncSources would otherwise hand an empty
    // download address to the mirror, as it does for public sources.
    if (resp.Data.URL.empty())
      return {"",
              Errorf("restricted URL resolution did not return a valid download URL for %s", link)};
    return {resp.Data.URL, Error()};
  };
}

namespace {

std::vector<ManifestSource> buildHRSources() {
  auto [remotes, err] = getRestrictedManifestRemotesFn();
  // A restricted list that cannot be read counts as an empty one, so the public sources stay
  // usable without it.
  if (err || remotes.empty()) return {};
  auto resolver = makeRestrictedURLResolver();
  if (!resolver) {
    LogError("no auth available for %d restricted manifest URL(s), skipping all HR sources",
             static_cast<int>(remotes.size()));
    return {};
  }
  std::vector<ManifestSource> out;
  for (const auto& r : remotes) {
    if (r.URL.empty()) continue;
    if (!hrURLAllowed(r.URL, "URL", r.Name)) continue;
    ManifestSource s;
    s.Name = r.Name;
    s.URL = manifestURLFromBase(r.URL);
    // The resolver is what marks a source as restricted later on: syncSources derives IsHR from
    // its presence.
    s.Resolver = resolver;
    out.push_back(std::move(s));
  }
  return out;
}

// The place decides which source wins, because selectCatalogue keeps the first entry of each id
// and version. Restricted sources X and Y put into [AR, GA] give [X, Y, AR, GA]; without AR they
// go before GA, and without either they go to the end. The order within hr is kept.
void insertHRSources(std::vector<ManifestSource>& sources, std::vector<ManifestSource> hr) {
  if (hr.empty()) return;
  auto find = [&](const char* name) {
    return std::find_if(sources.begin(), sources.end(),
                        [&](const ManifestSource& s) { return equalFoldASCII(s.Name, name); });
  };
  auto at = find("AR");
  if (at == sources.end()) {
    at = find("GA");
    if (at != sources.end()) {
      Log("insertHRSources: no %q anchor; inserting %d HR source(s) above %q", "AR",
          static_cast<int>(hr.size()), "GA");
    } else {
      Log("insertHRSources: neither %q nor %q anchor found; appending %d HR source(s)", "AR", "GA",
          static_cast<int>(hr.size()));
    }
  }
  // When neither name was found, `at` is the end iterator and the insertion is an append.
  sources.insert(at, std::make_move_iterator(hr.begin()), std::make_move_iterator(hr.end()));
}

}  // namespace

// Builds the source list in order of precedence: the remotes of the settings, then the configured
// "assetsManifest" address in the place of GA, then a fallback, and last the restricted sources. A
// settings section that is missing is no error, but one that cannot be read otherwise ends the
// call.
std::pair<std::vector<ManifestSource>, Error> getManifestSources(Core& c) {
  const std::string keltDir = c.util->KeltDir();
  // Writing the defaults is a convenience: if it fails, whatever the settings hold already is
  // still read.
  if (Error e = ensureDefaultRemotesFn(keltDir))
    LogError("EnsureDefaults failed (continuing): %v", e);
  auto [entries, err] =
      kelt_libs::settings::loadArraySection(keltDir, kelt_libs::settings::remotesSection);
  const bool missing = err && err.Is(kelt_libs::settings::ErrMissing());
  if (err && !missing) return {{}, err};

  std::vector<ManifestSource> sources;
  for (const auto& e : entries) {
    ManifestSource s;
    s.Name = e.Name;
    s.URL = manifestURLFromBase(e.URL);
    sources.push_back(std::move(s));
  }

  bool replaced = false;
  kelt_libs::util::Util u;
  auto [configured, has, cerr] = u.GetConfiguredVal("assetsManifest");
  if (cerr) return {{}, cerr};
  if (has && !configured.empty()) {
    // Remembered so that the fallback below does not add the same setting a second time.
    replaced = true;
    auto ga = std::find_if(sources.begin(), sources.end(),
                           [](const ManifestSource& s) { return equalFoldASCII(s.Name, "GA"); });
    ManifestSource s;
    s.Name = "GA";
    s.URL = manifestURLFromBase(configured);
    // Overwriting in place keeps the rank GA had among the remotes; only a list without GA gets
    // the entry at its end.
    if (ga != sources.end())
      *ga = std::move(s);
    else
      sources.push_back(std::move(s));
  }
  // Reached only without a remotes section and without a configured address. The value then comes
  // from the Core's own configuration, and the source carries no name, so syncSources reports it
  // as "(unnamed source)".
  if (missing && !replaced) {
    auto [value, verr] = c.util->GetConfigVal("assetsManifest");
    if (!verr && !value.empty()) {
      ManifestSource s;
      s.URL = manifestURLFromBase(value);
      sources.push_back(std::move(s));
    }
  }
  // Must come last: the override above may have added the GA entry that serves as the anchor here.
  insertHRSources(sources, buildHRSources());
  return {sources, Error()};
}

namespace {

// The stamp lies beside the mirrored folder, not in it: for "x/m" it is "x/m.zip.timestamp". A
// missing or unreadable stamp gives 0, which sortHRRegions places behind every positive one, so a
// damaged stamp costs a source its rank but not its use.
int64_t readSyncedTimestamp(Core& c, const std::string& dir) {
  const std::string file = dir + ".zip.timestamp";
  auto [data, err] = c.system->OSReadFile(file);
  if (err) {
    Log("readSyncedTimestamp: %s unreadable (%v); treating as 0", file, err);
    return 0;
  }
  auto [n, perr] = metadata::strutil::ParseInt(metadata::strutil::TrimSpace(data));
  if (perr) {
    Log("readSyncedTimestamp: %s parse error (%v); treating as 0", file, perr);
    return 0;
  }
  return n;
}

}  // namespace

namespace {

// Mirrors the sources of the list (or, when the list failed or is empty, the one asset of
// "assetsManifest").
std::pair<std::vector<syncedSource>, Error> syncSources(Core& c,
                                                        const std::vector<ManifestSource>& sources,
                                                        const Error& err) {
  // The list's own error is not passed on here; the single asset takes its place, and only its
  // failure is returned. The entry has no source URL, which is why selectCatalogue tests for an
  // empty one before it sets SourceUrl.
  if (err || sources.empty()) {
    auto [dir, aerr] = c.assets->SyncAssetByType("assetsManifest");
    if (aerr) return {{}, aerr};
    syncedSource s;
    s.Dir = dir;
    return {{s}, Error()};
  }
  std::vector<syncedSource> out;
  // One line per source that failed: its name, its URL as messages show it, and why.
  std::string failures;
  // The address is redacted because this text ends up in the returned error, which may be shown to
  // the user.
  auto failed = [&failures](const ManifestSource& src, const std::string& why) {
    failures += Sprintf("\n%s %s: %s", src.Name.empty() ? "(unnamed source)" : src.Name,
                        url::RedactText(src.URL), why);
  };
  for (const auto& src : sources) {
    // Both stay empty for a public source, which is then mirrored by its URL alone.
    std::string downloadURL, timestampURL;
    if (src.Resolver) {
      auto [d, derr] = src.Resolver(src.URL);
      // A cancel must leave the loop at once. Treated like other failures it would merely skip
      // this source, and the work would go on with the next.
      if (derr && IsCancelled(derr)) return {{}, ErrCancelled()};
      if (derr) {
        LogError("skipping restricted manifest URL %s (remote name=%q): %v", src.URL, src.Name,
                 derr);
        failed(src, derr.Message());
        continue;
      }
      // The manifest and its timestamp are separate links for the portal, so each needs a download
      // address of its own; without either one the source is skipped.
      auto [t, terr] = src.Resolver(src.URL + ".timestamp");
      if (terr && IsCancelled(terr)) return {{}, ErrCancelled()};
      if (terr) {
        LogError("skipping restricted manifest timestamp %s (remote name=%q): %v",
                 src.URL + ".timestamp", src.Name, terr);
        failed(src, terr.Message());
        continue;
      }
      // buildHRSources checked only the link from the list. The addresses the portal returned for
      // it are new and are checked for themselves.
      if (!hrURLAllowed(d, "download URL", src.Name) ||
          !hrURLAllowed(t, "timestamp URL", src.Name)) {
        failed(src, "its download address is not https");
        continue;
      }
      downloadURL = d;
      timestampURL = t;
    }
    auto [dir, serr] = c.assets->SyncAssetByURL(src.URL, downloadURL, timestampURL);
    // A cancelled sync is no failure of the source: the read ends with the cancel alone.
    if (serr && IsCancelled(serr)) {
      Log("manifest source %s: %v", src.URL, serr);
      return {{}, ErrCancelled()};
    }
    if (serr) {
      LogError("skipping manifest source %s: %v", src.URL, serr);
      failed(src, serr.Message());
      continue;
    }
    syncedSource s;
    s.Source = src;
    s.Dir = dir;
    s.IsHR = static_cast<bool>(src.Resolver);
    // Only restricted sources are sorted by age, so the stamp is not read for the others.
    if (s.IsHR) s.Timestamp = readSyncedTimestamp(c, dir);
    out.push_back(std::move(s));
  }
  // Some failed sources are tolerated and only logged; the call fails when not one could be
  // mirrored, and then the error lists the reason for each.
  if (out.empty())
    return {{},
            Errorf("could not sync any manifest source: all %d source(s) failed%s",
                   static_cast<int>(sources.size()), failures)};
  return {out, Error()};
}

}  // namespace

std::pair<std::vector<syncedSource>, Error> syncManifestDirs(Core& c) {
  auto [sources, err] = getManifestSources(c);
  // The list's error is handed on instead of returned, because syncSources answers it with the
  // single-asset fallback.
  return syncSources(c, sources, err);
}

namespace {

// Sorts each run of adjacent hidden-restricted sources, newest first (stable).
void sortHRRegions(std::vector<syncedSource>& sources) {
  // Public sources keep their places and divide the runs. With restricted stamps 5 and 9, [P, 5,
  // 9, Q, 7] becomes [P, 9, 5, Q, 7]: the 7 does not pass Q. Equal stamps keep the order of the
  // list.
  size_t i = 0;
  while (i < sources.size()) {
    if (!sources[i].IsHR) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < sources.size() && sources[j].IsHR) ++j;
    std::stable_sort(
        sources.begin() + static_cast<std::ptrdiff_t>(i),
        sources.begin() + static_cast<std::ptrdiff_t>(j),
        [](const syncedSource& a, const syncedSource& b) { return a.Timestamp > b.Timestamp; });
    i = j;
  }
}

// A folder of package lists as the catalogue reader takes it: its names in the folder's own
// order, and the folder held open, so that what was read there can be told apart from what
// stands at its path later (a held folder's identity is not given to another).
struct listedFolder {
  explicit listedFolder(std::string d) : dir(std::move(d)) {}
  listedFolder(listedFolder&& o) noexcept
      : dir(std::move(o.dir)),
        fd(std::exchange(o.fd, -1)),
        names(std::move(o.names)),
        err(std::move(o.err)) {}
  // Ruled out because a memberwise assignment would overwrite an open descriptor without closing
  // it. A growing vector needs only the move constructor.
  listedFolder& operator=(listedFolder&&) = delete;
  ~listedFolder() {
    if (fd >= 0) ::close(fd);
  }

  std::string dir;
  int fd = -1;
  std::vector<std::string> names;
  Error err;  // the folder could not be opened
};

void listFolder(listedFolder& f) {
  f.fd = ::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // closedir also closes the descriptor it was given, so the listing runs on a duplicate and f.fd
  // remains open for stillThere. If the duplicate or the stream fails, f.fd is left for the
  // destructor to close.
  const int listing = f.fd < 0 ? -1 : ::dup(f.fd);
  DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
  if (d == nullptr) {
    // errno has to be read before the close below, which may change it.
    f.err = PathError("open", f.dir, errno);
    if (listing >= 0) ::close(listing);
    return;
  }
  // A listing error ends the names there.
  for (dirent* e; (e = ::readdir(d)) != nullptr;) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") f.names.emplace_back(n);
  }
  ::closedir(d);
}

// Whether the folder held is still the one at its path.
bool stillThere(const listedFolder& f) {
  struct stat held {};
  struct stat now {};
  // fstat describes the folder that was opened, stat whatever the path leads to now. A folder
  // renamed into its place has another inode, so what was read from the old one is then discarded.
  // A folder that could not be opened never passes.
  return f.fd >= 0 && ::fstat(f.fd, &held) == 0 && ::stat(f.dir.c_str(), &now) == 0 &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// Lists the folders (each named once) and reads and decodes their files into `out`.
template <class T>
void decodeFolders(Core& c, std::vector<listedFolder>& folders, const decodeListFn<T>& decode,
                   std::map<std::string, decodedFolder<T>>& out) {
  // Work unit of one file. The pointers stay valid while further folders are added, since nodes of
  // a std::map do not move and each `files` vector gets its full size before addresses in it are
  // taken.
  struct item {
    const std::string* dir;
    decodedList<T>* file;
  };
  std::vector<item> items;
  for (auto& f : folders) {
    listFolder(f);
    decodedFolder<T>& d = out[f.dir];
    // A folder that could not be opened has no names and adds no work; its error is kept for
    // selectCatalogue to report.
    d.err = f.err;
    d.files.resize(f.names.size());
    for (size_t i = 0; i < f.names.size(); ++i) {
      d.files[i].name = f.names[i];
      items.push_back({&f.dir, &d.files[i]});
    }
  }
  // Each index has its own slot to write, so the threads need no lock. All folders are listed
  // before this starts, which lets small and large ones share the same threads.
  ForEachParallel(items.size(), [&](size_t i) {
    decodedList<T>& f = *items[i].file;
    const std::string file = path::Join(*items[i].dir, f.name);
    auto [data, err] = c.system->OSReadFile(file);
    if (err) {
      f.err = err;
      return;
    }
    // Decoded into a value of this thread's own: the files side by side in a folder share
    // cache lines, which every entry added would take from the other threads.
    T value;
    if (Error perr = decode(data, value))
      f.err = Errorf("JSON file %s parsing error: %w", file, perr);
    // The value is stored even when decoding failed; readers must look at `err` first, as
    // selectCatalogue does.
    f.value = std::move(value);
  });
}

}  // namespace

// Runs the mirror on a second thread while this one decodes the folders already on disk, then
// keeps each early result whose folder the mirror left alone and reads the others afresh. On
// return each source's folder is present once in `folders`. Errors of single folders and files are
// stored there, not returned; only a failed mirror ends the call.
template <class T>
std::pair<catalogueFiles<T>, Error> readCatalogueFiles(Core& c, const decodeListFn<T>& decode) {
  auto [sources, listErr] = getManifestSources(c);
  // The folders the sources are mirrored to already, read while the mirror asks whether there
  // is anything newer: most reads find nothing newer, and the decoding need not wait for the
  // network.
  std::vector<listedFolder> early;
  if (!listErr) {
    for (const auto& s : sources) {
      std::string dir = c.assets->MirrorFolder(s.URL);
      // An empty name means there is nothing to read ahead. Doubles are left out because
      // decodeFolders would point work items into a `files` vector and then resize that same
      // vector for the second mention.
      if (!dir.empty() && std::none_of(early.begin(), early.end(),
                                       [&](const listedFolder& f) { return f.dir == dir; }))
        early.emplace_back(std::move(dir));
    }
  }
  // Declared outside the block below, because the mirror thread writes to `synced` until it is
  // joined at the block's end. Neither may be read by this thread before that.
  std::pair<std::vector<syncedSource>, Error> synced;
  std::map<std::string, decodedFolder<T>> decoded;
  {
    auto sync = [&] {
      // An exception that left the thread's function would end the whole program, so it is turned
      // into an ordinary error.
      try {
        synced = syncSources(c, sources, listErr);
      } catch (const std::exception& e) {
        synced = {{}, Error::New(e.what())};
      }
    };
    // Declared before the try so that it lives to the end of the block: its destructor waits for
    // the mirror, even if decodeFolders throws.
    std::jthread mirror;
    try {
      mirror = std::jthread(sync);
    } catch (const std::system_error&) {
      // Without a second thread the mirror simply runs first. Reading ahead then saves nothing, so
      // the early list is dropped and every folder is read in the later pass.
      early.clear();
      sync();
    }
    decodeFolders(c, early, decode, decoded);
  }
  if (synced.second) return {{}, synced.second};

  catalogueFiles<T> out;
  out.sources = std::move(synced.first);
  std::vector<listedFolder> late;
  for (const auto& s : out.sources) {
    auto named = [&](const listedFolder& f) { return f.dir == s.Dir; };
    // Two sources may be mirrored to one folder; it is taken over or queued once, and both sources
    // find it under the same key.
    if (out.folders.count(s.Dir) || std::any_of(late.begin(), late.end(), named)) continue;
    // What was read is kept only when the mirror left that very folder in place.
    auto held = std::find_if(early.begin(), early.end(), named);
    if (held != early.end() && stillThere(*held)) {
      out.folders[s.Dir] = std::move(decoded[s.Dir]);
      continue;
    }
    late.emplace_back(s.Dir);
  }
  // Reads what is new or was replaced. The mirror has finished by now, so these folders are in
  // their final state for this call.
  decodeFolders(c, late, decode, out.folders);
  return {std::move(out), Error()};
}

// The template's body is in this source file, so each type used elsewhere needs an instantiation
// here; without one the program does not link.
template std::pair<catalogueFiles<std::vector<Package>>, Error> readCatalogueFiles(
    Core& c, const decodeListFn<std::vector<Package>>& decode);
template std::pair<catalogueFiles<offeredIds>, Error> readCatalogueFiles(
    Core& c, const decodeListFn<offeredIds>& decode);

// Picks the entries to offer and returns pointers into `files`, so `files` must outlive them and
// its vectors must not change meanwhile. With no refs, or with "*" among them, each installable
// entry counts and filterVersion is ignored. Systems of entries without an archive for this one
// are gathered in `elsewhere` when it is given.
std::pair<std::vector<Package*>, Error> selectCatalogue(
    Core& c, catalogueFiles<std::vector<Package>>& files,
    const std::optional<std::vector<std::string>>& refs, const std::string& filterVersion,
    otherSystems* elsewhere) {
  bool all = !refs.has_value();
  std::unordered_set<std::string_view> wanted;
  if (refs) {
    wanted.reserve(refs->size());
    for (const auto& r : *refs) {
      if (r == "*") all = true;
      // Only the part before the first "/" names the package: "a/b" asks for "a", and a ref
      // without a slash is taken whole. The views point into refs, which stays alive for the call.
      wanted.insert(std::string_view(r).substr(0, r.find('/')));
    }
  }
  // A copy is sorted, so files.sources keeps its order. The sorted list is recorded in the Core,
  // where the look-ups of engine remote files further down find it.
  std::vector<syncedSource> sources = files.sources;
  sortHRRegions(sources);
  c.SetSyncedManifestSources(sources);

  // Every folder is listed before any file is read, so a folder that cannot be opened is
  // reported before a file that cannot be read; files in name order, so that repeated ids
  // within one source resolve alike on every read.
  struct ofSource {
    const syncedSource* source;
    decodedFolder<std::vector<Package>>* folder;
    std::vector<size_t> order;
  };
  std::vector<ofSource> ordered;
  size_t total = 0;
  for (const auto& s : sources) {
    auto& folder = files.folders[s.Dir];
    if (folder.err) return {{}, folder.err};
    std::vector<size_t> order(folder.files.size());
    // Positions are sorted instead of the files, which leaves the decoded entries where they are.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return folder.files[a].name < folder.files[b].name; });
    for (size_t i : order) total += folder.files[i].value.size();
    ordered.push_back({&s, &folder, std::move(order)});
  }
  for (const auto& o : ordered)
    for (size_t i : o.order)
      if (o.folder->files[i].err) return {{}, o.folder->files[i].err};

  // A folder that two sources name gives nothing the second time: all its ids and versions
  // have been seen.
  std::vector<Package*> out;
  // For a selection by refs the total would be far too much, so the vector grows as needed.
  out.reserve(all ? total : 0);
  std::unordered_set<std::pair<std::string_view, std::string_view>, idVersionHash> seen;
  seen.reserve(total);
  for (auto& o : ordered) {
    for (size_t i : o.order) {
      for (auto& p : o.folder->files[i].value) {
        if (!p.IsInstallable()) {
          // Neither the version filter nor the set of seen entries applies here: the systems of
          // all versions of a wanted id are collected, each system once, for noArchiveHere to
          // name.
          if (elsewhere && (all || wanted.count(p.Id))) {
            auto& systems = (*elsewhere)[p.Id];
            for (const auto& a : p.Archives) {
              const std::string system = a.OS + "/" + a.Arch;
              if (std::find(systems.begin(), systems.end(), system) == systems.end())
                systems.push_back(system);
            }
          }
          continue;
        }
        if (!all && (!wanted.count(p.Id) || (!filterVersion.empty() && p.Version != filterVersion)))
          continue;
        // The first entry of an id and version wins. If a restricted source before GA and GA
        // itself both give X 1.0.0, the restricted one stays and the other is passed over. The set
        // holds views into the entries, which do not move during this loop.
        if (!seen.insert({p.Id, p.Version}).second) continue;
        if (!o.source->Source.URL.empty()) p.SourceUrl = o.source->Source.URL;
        out.push_back(&p);
      }
    }
  }
  return {std::move(out), Error()};
}

// Answers an empty error when nothing was recorded for the id, so the caller can fall back to its
// own message. Otherwise the text reads like "x has no archive for linux/amd64 (it has:
// darwin/arm64, windows/amd64)".
Error noArchiveHere(const otherSystems& elsewhere, const std::string& id) {
  auto it = elsewhere.find(id);
  if (it == elsewhere.end() || it->second.empty()) return Error();
  std::string systems;
  for (const auto& s : it->second) systems += (systems.empty() ? "" : ", ") + s;
  return Errorf("%s has no archive for linux/amd64 (it has: %s)", id, systems);
}

// Joins the two steps above into a list that owns its entries: readCatalogueFiles decodes,
// selectCatalogue points out what to keep, and the kept entries are moved out of the decoded
// files, which are then dropped.
std::pair<std::vector<Package>, Error> readManifest(
    Core& c, const std::optional<std::vector<std::string>>& refs, const std::string& filterVersion,
    otherSystems* elsewhere) {
  auto [files, err] = readCatalogueFiles<std::vector<Package>>(
      c, [](const std::string& text, std::vector<Package>& out) {
        return json::Unmarshal(text, out);
      });
  if (err) return {{}, err};
  auto [kept, serr] = selectCatalogue(c, files, refs, filterVersion, elsewhere);
  if (serr) return {{}, serr};
  // The file the first kept entry comes from becomes the result, its kept entries closed up in
  // place: a catalogue of one file (the common case) then needs no second array of its
  // entries, which would cost as much to fault in as the install it serves.
  std::vector<Package>* first = nullptr;
  for (auto& [dir, folder] : files.folders)
    for (auto& f : folder.files)
      if (!kept.empty() && !f.value.empty() && kept[0] >= f.value.data() &&
          kept[0] < f.value.data() + f.value.size())
        first = &f.value;
  std::vector<Package> out;
  size_t next = 0;
  if (first != nullptr) {
    Package* const begin = first->data();
    Package* const end = begin + first->size();
    auto inFirst = [&](const Package* p) { return p >= begin && p < end; };
    // Counts the kept entries at the front that come from this file. With [A, B, C, D] in it and
    // B, D, E kept, E being from another file, n is 2: B moves to slot 0, D to slot 1, the rest is
    // erased and E is appended below.
    size_t n = 0;
    while (n < kept.size() && inFirst(kept[n])) ++n;
    // Kept entries of one file come in file order, so each moves towards the front, never over
    // one not yet moved; a file that gave entries again later would not, and is not taken.
    if (std::none_of(kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(), inFirst)) {
      // An entry already in its slot is left alone, as moving an object onto itself could empty
      // it.
      for (; next < n; ++next)
        if (kept[next] != begin + next) begin[next] = std::move(*kept[next]);
      first->erase(first->begin() + static_cast<std::ptrdiff_t>(n), first->end());
      out = std::move(*first);
    }
  }
  // Growing may move the buffer taken from the first file, but by now no pointer still to be used
  // leads into it. When the shortcut was not taken, `next` is still 0 and all entries are moved
  // here.
  out.reserve(kept.size());
  for (; next < kept.size(); ++next) out.push_back(std::move(*kept[next]));
  return {std::move(out), Error()};
}

namespace {

// Three kinds of request: "*" gives all versions of the id, an empty version only the greatest,
// and a given version that one and all later ones. With 1.0.0, 1.2.0 and 2.0.0 on offer, "1.2.0"
// gives the last two and "" gives 2.0.0 alone.
std::pair<std::vector<Package>, Error> filterPackages(const std::vector<Package>& pkgs,
                                                      const std::string& id,
                                                      const std::string& version) {
  metadata::SemVer requested;
  const bool any = version == "*";
  if (!version.empty() && !any) {
    auto [v, err] = metadata::PkgSemVer(version, "");
    if (err) return {{}, Errorf("Error converting %s to semver: %w", version, err)};
    requested = v;
  }
  std::vector<Package> out;
  std::optional<std::pair<metadata::SemVer, const Package*>> greatest;
  for (const auto& p : pkgs) {
    if (!p.IsInstallable() || p.Id != id) continue;
    // An entry without a version cannot be compared, so it is returned for every kind of request.
    if (any || p.Version.empty()) {
      out.push_back(p);
      continue;
    }
    // Versions are read by the installer's own rules (four-part and p2 versions included).
    auto [v, err] = metadata::PkgSemVer(p.Version, p.InstallerType);
    // One version that cannot be read fails the whole search, not just its entry.
    if (err) return {{}, Errorf("%s: %w", p.Version, err)};
    if (!version.empty()) {
      if (semver::Compare(v, requested) >= 0) out.push_back(p);
    } else if (!greatest || semver::Compare(v, greatest->first) > 0) {
      greatest = {v, &p};
    }
  }
  if (version.empty() && greatest) out.push_back(*greatest->second);
  return {out, Error()};
}

Error tildeSearchError(const std::string& version) {
  return Errorf("%s: search by ~ is not supported by this function", version);
}

}  // namespace

std::pair<std::vector<Package>, Error> Core::SearchManifestPackages(const std::string& id,
                                                                    const std::string& version) {
  if (!version.empty() && version[0] == '~') return {{}, tildeSearchError(version)};
  // The version is not passed as the filter, since selectCatalogue compares it for equality and
  // would drop the later versions that filterPackages has to return.
  auto [pkgs, err] = readManifest(*this, std::vector<std::string>{id}, "");
  if (err) return {{}, err};
  return filterPackages(pkgs, id, version);
}

std::vector<std::string> gatherRemoteFilesForEngine(kelt_libs::util::SystemAPI& sys,
                                                    const std::vector<syncedSource>& sources,
                                                    const std::string& engine) {
  // The name becomes part of a file path below, so one that is not valid gives no files at all.
  if (engine.empty() || !isValidEngineName(engine)) return {};
  std::vector<std::string> out;
  for (const auto& s : sources) {
    if (s.Dir.empty()) continue;
    // The remote files lie in a folder beside the mirrored one: for Dir "a/m" and engine "e" this
    // is "a/remotes/e-remotes.json". Sources with the same parent folder lead to the same file,
    // which is listed once.
    std::string candidate = path::Join(path::Dir(s.Dir), "remotes", engine + "-remotes.json");
    if (sys.OSIsNotExist(candidate)) continue;
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
  }
  return out;
}

// Works on the source list that selectCatalogue records in the Core, so its answer follows the
// latest catalogue read, not the settings as they stand now.
std::vector<std::string> restrictedRemoteFilesForEngine(Core& c, const std::string& engine) {
  std::vector<syncedSource> hr;
  for (auto& s : c.SyncedManifestSources())
    if (s.IsHR) hr.push_back(std::move(s));
  return gatherRemoteFilesForEngine(*c.system, hr, engine);
}

filesByEngineMap remoteFilesByEngine(Core& c, const std::vector<std::string>& engines) {
  filesByEngineMap out;
  auto sources = c.SyncedManifestSources();
  for (const auto& e : engines) {
    auto files = gatherRemoteFilesForEngine(*c.system, sources, e);
    // An engine without files gets no key at all, so callers must use find and take a missing key
    // as "none".
    if (!files.empty()) out[e] = std::move(files);
  }
  return out;
}

filesByEngineMap restrictedRemoteFilesByEngine(Core& c, const std::vector<std::string>& engines) {
  filesByEngineMap out;
  for (const auto& e : engines) {
    auto files = restrictedRemoteFilesForEngine(c, e);
    if (!files.empty()) out[e] = std::move(files);
  }
  return out;
}

std::vector<std::string> engineNamesOf(const pkgsByEngineMap& groups) {
  std::vector<std::string> names;
  for (const auto& [name, pkgs] : groups) names.push_back(name);
  return names;
}

Error ensureRemoteAuth(kelt_engines::engines_api::EngineAPI& engine, const std::string& name,
                       const std::vector<std::string>& restrictedFiles) {
  // Without restricted files no token is fetched, so work with public remotes needs no sign-in.
  if (restrictedFiles.empty()) return Error();
  auto [token, err] = authAPIFn()->GetAccessToken();
  if (err) return Errorf("failed to read access token for engine %q remote auth: %w", name, err);
  // No token and no error means that nobody is signed in. That is made an error which wraps
  // ErrAnonymousRemoteAuthRequired, so callers can tell it from a failed look-up.
  if (token.empty())
    return Errorf(
        "engine %q has %d restricted remote file(s) but no KELT session is active; run `kelt "
        "login` to authenticate: %w",
        name, static_cast<int>(restrictedFiles.size()), ErrAnonymousRemoteAuthRequired());
  Log("ensureRemoteAuth: authenticating engine %q using %d restricted remote file(s)", name,
      static_cast<int>(restrictedFiles.size()));
  auto start = std::chrono::steady_clock::now();
  Error result = engine.RemoteLogin(restrictedFiles, "demo", token);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  // Logged whatever the login gave; its outcome travels in the returned error.
  Log("ensureRemoteAuth: engine %q remote auth completed in %s", name,
      std::to_string(ms.count()) + "ms");
  return result;
}

// Signs in the engines of the groups one after another and stops at the first failure. Engines
// without restricted files, or for which no engine with an API is found, are passed over, as there
// is nothing to sign in.
Error ensureRemoteAuthForEngines(Core& c, const pkgsByEngineMap& pkgs, const Catalogue& manifest,
                                 const filesByEngineMap& restrictedFiles) {
  for (const auto& [name, group] : pkgs) {
    auto files = restrictedFiles.find(name);
    if (files == restrictedFiles.end() || files->second.empty()) continue;
    auto [engines, err] = c.engineManager->GetEngines(name, manifest);
    if (err) return err;
    if (engines.empty() || !engines.front().API) continue;
    if (Error e = ensureRemoteAuth(*engines.front().API, name, files->second)) return e;
  }
  return Error();
}

std::pair<std::vector<Package>, Error> Core::SearchPackagesOnRemotes(const std::string& id,
                                                                     const std::string& version,
                                                                     const std::string& engine) {
  if (!version.empty() && version[0] == '~') return {{}, tildeSearchError(version)};
  if (engine.empty()) return SearchManifestPackages(id, version);
  if (!isValidEngineName(engine)) return {{}, Errorf("invalid engine name %q", engine)};
  // This read serves two ends: it gives the entries from which the engine is looked up, and it
  // records the synced sources that the two file look-ups below depend on. It has to come before
  // both.
  auto [manifestPkgs, err] = readManifest(*this, std::vector<std::string>{id}, "");
  if (err) return {{}, err};
  auto [engines, eerr] = engineManager->GetEngines(engine, Catalogue(std::move(manifestPkgs)));
  if (eerr) return {{}, eerr};
  if (engines.empty() || !engines.front().API) return {{}, Errorf("engine %s not found", engine)};
  auto& api = *engines.front().API;
  auto files = gatherRemoteFilesForEngine(*system, SyncedManifestSources(), engine);
  auto restricted = restrictedRemoteFilesForEngine(*this, engine);
  // A failed sign-in is only logged, because public remotes may still answer; if the engine cannot
  // list without it, List returns the error.
  if (Error ae = ensureRemoteAuth(api, engine, restricted))
    LogError("SearchPackagesOnRemotes: ensureRemoteAuth for engine %q: %v", engine, ae);
  kelt_engines::engines_api::RemoteFileLists lists;
  // The file names go in as one group. Without any, the engine gets an empty list of groups, not a
  // group with nothing in it.
  if (!files.empty()) lists.push_back(files);
  auto [listed, lerr] = api.List(std::vector<std::string>{id}, lists);
  if (lerr) return {{}, lerr};
  // The engine's answer passes the same filter as the catalogue's, so a version means the same in
  // both searches.
  return filterPackages(listed, id, version);
}

// Goes on after a failure so that one engine does not keep the others signed in. Each failure is
// logged and the first is returned. Engines without restricted files are called too, with an empty
// group.
Error Core::ClearAllEngineAuth() {
  auto [engines, err] = engineManager->GetInstalledEngines();
  if (err) return Errorf("clearAllEngineAuth: failed to enumerate installed engines: %w", err);
  Error first;
  for (const auto& e : engines) {
    if (!e.API) continue;
    auto files = restrictedRemoteFilesForEngine(*this, e.Name);
    if (Error ce = e.API->ClearAuth({files})) {
      LogError("clearAllEngineAuth: engine %q ClearAuth failed: %v", e.Name, ce);
      if (!first) first = ce;
    }
  }
  return first;
}

}  // namespace kelt::kelt_core::commands
