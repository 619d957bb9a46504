/*
 * Reads, checks and creates the user's settings.toml. Text is parsed by toml++, walked by a
 * decoder that fills the document and records which keys were defined or unknown, and then checked
 * by the validators of the registered sections. EnsureDefaults builds on that read: a missing file
 * is written from the templates, a valid one gains the sections it lacks, and a broken one is left
 * alone with a warning. Text to be written goes through the same decoding and checks before it
 * replaces the file. The section registry is filled during static initialisation and must not
 * change afterwards.
 */
#include "kelt_libs/settings/settings.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/record_memo.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_libs::settings {

using logger::Log;
using logger::LogError;

namespace {

// The maker's update site; the manifest paths below it are fixed.
constexpr std::string_view kUpdateSite = "https://updates.varnel.com";

// Each line must stay a TOML comment, because the header is parsed along with the templates before
// it is written. The escapes are the UTF-8 bytes of a dash; a hex escape swallows every hex digit
// that follows, so the space after \x94 also ends it.
const char kHeader[] =
    "# kelt user settings \xE2\x80\x94 auto-generated on first run.\n"
    "#\n"
    "# Edit freely. kelt will not overwrite a section once it has been declared\n"
    "# in this file (even if you blank it out \xE2\x80\x94 that is interpreted as an\n"
    "# explicit \"I want this empty\"). New sections introduced by future kelt\n"
    "# versions are appended below your existing content; comments and edits\n"
    "# you have made elsewhere are byte-preserved.\n"
    "#\n"
    "# The schema is strictly typed: any key not declared in\n"
    "# settings.SettingsToml is rejected at load time.\n";

// A format string with two %s slots, filled in order by RemotesTemplate, so a literal percent sign
// added here would have to be doubled. The AR entry stands first because earlier entries win on
// duplicates.
const char kRemotesTemplate[] =
    "# [remotes] \xE2\x80\x94 manifest sources kelt fetches from.\n"
    "#\n"
    "# Order matters: entries higher in the list win on duplicate id/version.\n"
    "# Hidden-restricted (HR) remotes returned by Salesforce are injected at\n"
    "# runtime directly above the \"AR\" entry (case-insensitive). If \"AR\" is\n"
    "# absent, they go above \"GA\"; if both are absent, they are appended at the\n"
    "# bottom.\n"
    "#\n"
    "# Each entry under [[remotes.sources]] supports exactly two keys:\n"
    "#   name = \"...\"   short identifier; \"AR\" / \"GA\" anchor HR injection\n"
    "#   url  = \"...\"   manifest base URL (manifest.zip is appended automatically)\n"
    "# Any other key is rejected to keep the schema small and predictable.\n"
    "\n"
    "[[remotes.sources]]\n"
    "name = \"AR\"\n"
    "url = \"%s\"\n"
    "\n"
    "[[remotes.sources]]\n"
    "name = \"GA\"\n"
    "url = \"%s\"\n";

std::string RemotesTemplate() {
  std::string site(kUpdateSite);
  return Sprintf(kRemotesTemplate, site + "/trovia/v6/advertised_restricted/",
                 site + "/trovia/v6/updates/update_site/");
}

// Only the URL is required of an entry in the file; one without a name passes. Entries are counted
// from 1 in the message, so the user can find one that has no name to search for.
Error ValidateRemotes(const SettingsToml& doc, const std::string& path) {
  int n = 0;
  for (const ManifestRemote& r : doc.Remotes.Sources) {
    ++n;
    if (r.URL.empty()) {
      return Errorf("%s [[remotes.sources]] entry #%d (name=%q): url must be non-empty", path, n,
                    r.Name);
    }
  }
  return Error();
}

// A function-local static is built on first use, so a registration that runs during static
// initialisation finds a live vector whatever the order of the translation units. Adding an entry
// can move the others, which is why references into it are only good once registration is over.
std::vector<SectionDefaults>& MutableRegistry() {
  static std::vector<SectionDefaults> registry;
  return registry;
}

// --- decoding ---------------------------------------------------------------------------

bool IsBareKey(std::string_view k) {
  // all_of is true for an empty range, but TOML has no empty bare key, so that case is refused
  // here and DottedKey quotes it.
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Keys that are not bare are quoted, so a single key containing a dot cannot be mistaken for two
// nested ones in an error message.
std::string DottedKey(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& k : path) {
    if (!out.empty()) out += '.';
    out += IsBareKey(k) ? k : Quote(k);
  }
  return out;
}

std::string TypeText(const toml::node& n) {
  std::ostringstream s;
  s << n.type();
  return s.str();
}

// A table's entries in the order the file wrote them (toml++ keeps them sorted by name).
std::vector<std::pair<std::string, const toml::node*>> InDocumentOrder(const toml::table& t) {
  // The node pointers refer into `t`, so the table must outlive the returned list; the key names
  // are copied.
  std::vector<std::tuple<toml::source_position, std::string, const toml::node*>> items;
  for (auto&& [k, v] : t) items.emplace_back(k.source().begin, std::string(k.str()), &v);
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::vector<std::pair<std::string, const toml::node*>> out;
  for (auto& [pos, k, v] : items) out.emplace_back(std::move(k), v);
  return out;
}

// Walks the parsed table against the schema, filling the document and the metadata; the
// first value of a wrong type is the error.
class Decoder {
 public:
  Decoder(SettingsToml& doc, MetaData& md) : doc_(doc), md_(md) {}

  Error Root(const toml::table& root) {
    for (const auto& [k, v] : InDocumentOrder(root)) {
      std::vector<std::string> p{k};
      if (k == "remotes") {
        Define(p);
        if (!v->is_table()) return TypeError(p, *v, "struct");
        if (Error e = Remotes(*v->as_table(), p)) return e;
      } else {
        // An unknown key does not stop the walk, so Validate can name all of them in one error. A
        // wrong type does stop it, and is therefore reported in preference to unknown keys.
        Unknown(p, *v);
      }
    }
    return Error();
  }

 private:
  Error Remotes(const toml::table& t, const std::vector<std::string>& at) {
    for (const auto& [k, v] : InDocumentOrder(t)) {
      std::vector<std::string> p = Child(at, k);
      if (k != "sources") {
        Unknown(p, *v);
        continue;
      }
      // Recorded before the entries are looked at, so `sources = []` counts as defined and the
      // default sources are not appended to a list the user emptied on purpose.
      Define(p);
      if (!v->is_array()) return TypeError(p, *v, "slice");
      for (const toml::node& entry : *v->as_array()) {
        if (!entry.is_table()) return TypeError(p, entry, "struct");
        // The entry is filled apart from the document and added only once all its keys have
        // decoded. A key that is absent leaves its field empty, which ValidateRemotes then catches
        // for the URL.
        ManifestRemote r;
        if (Error e = Remote(*entry.as_table(), p, r)) return e;
        doc_.Remotes.Sources.push_back(std::move(r));
      }
    }
    return Error();
  }

  Error Remote(const toml::table& t, const std::vector<std::string>& at, ManifestRemote& r) {
    for (const auto& [k, v] : InDocumentOrder(t)) {
      std::vector<std::string> p = Child(at, k);
      std::string* field = k == "name" ? &r.Name : k == "url" ? &r.URL : nullptr;
      if (field == nullptr) {
        Unknown(p, *v);
        continue;
      }
      Define(p);
      if (!v->is_string()) return TypeError(p, *v, "string");
      *field = v->as_string()->get();
    }
    return Error();
  }

  static std::vector<std::string> Child(const std::vector<std::string>& at, const std::string& k) {
    std::vector<std::string> p = at;
    p.push_back(k);
    return p;
  }

  // Entries of an array of tables share one path, so repeats are dropped. Two sources with a name
  // and a URL each give four keys: remotes, remotes.sources, remotes.sources.name and
  // remotes.sources.url.
  void Define(const std::vector<std::string>& p) {
    if (seen_.insert(p).second) md_.Keys.push_back(p);
  }

  // An undeclared key, and everything below it, which is undeclared too.
  void Unknown(const std::vector<std::string>& p, const toml::node& v) {
    // The test must precede Define, which puts the path into seen_; the other way round no unknown
    // key would ever be reported. A key repeated across array entries is listed once.
    if (seen_.count(p) == 0) md_.Undecoded.push_back(DottedKey(p));
    Define(p);
    if (const toml::table* t = v.as_table()) {
      for (const auto& [k, c] : InDocumentOrder(*t)) Unknown(Child(p, k), *c);
    } else if (const toml::array* a = v.as_array()) {
      for (const toml::node& e : *a) {
        if (const toml::table* t = e.as_table()) {
          for (const auto& [k, c] : InDocumentOrder(*t)) Unknown(Child(p, k), *c);
        }
      }
    }
  }

  static Error TypeError(const std::vector<std::string>& p, const toml::node& v, const char* want) {
    return Errorf(
        "toml: line %d (last key %q): incompatible types: TOML value has type %s; destination "
        "has type %s",
        static_cast<int>(v.source().begin.line), DottedKey(p), TypeText(v), want);
  }

  SettingsToml& doc_;
  MetaData& md_;
  std::set<std::vector<std::string>> seen_;
};

// On failure the document and metadata come back empty, so no caller sees a half-filled one.
// Unknown keys are not a failure at this stage; they are left in the metadata for Validate.
std::tuple<SettingsToml, MetaData, Error> Decode(std::string_view text, const std::string& path) {
  SettingsToml doc;
  MetaData md;
  Error err;
  try {
    toml::table root = toml::parse(text, path);
    err = Decoder(doc, md).Root(root);
  } catch (const toml::parse_error& e) {
    // parse_error derives from a standard exception, so this handler has to stand before the
    // general one or the line and column would be lost.
    err = Errorf("toml: line %d (column %d): %s", static_cast<int>(e.source().begin.line),
                 static_cast<int>(e.source().begin.column), std::string(e.description()));
  } catch (const std::exception& e) {
    err = Error::New(std::string("toml: ") + e.what());
  }
  if (err) return {SettingsToml{}, MetaData{}, Errorf("%s parse error: %w", path, err)};
  return {std::move(doc), std::move(md), Error()};
}

// Unknown keys are refused before the section checks run, so a misspelt "ulr" is reported as an
// unknown key and not as an empty URL.
Error Validate(const SettingsToml& doc, const std::string& path, const MetaData& md) {
  if (!md.Undecoded.empty()) {
    return Errorf(
        "%s contains unknown key(s): %v (the schema is fixed; if you want a new property, add "
        "it to settings.SettingsToml)",
        path, md.Undecoded);
  }
  for (const SectionDefaults& s : sectionRegistry()) {
    if (!s.Validate) continue;
    if (Error e = s.Validate(doc, path)) return e;
  }
  return Error();
}

// Nothing is written that reading would reject.
Error ValidateBytes(std::string_view candidate, const std::string& path) {
  auto [doc, md, err] = Decode(candidate, path);
  if (err) return err;
  return Validate(doc, path, md);
}

// The generator is shared and not thread-safe, hence the lock around the draw.
std::string RandomSuffix() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::to_string(static_cast<uint32_t>(rng()));
}

// Replaces the file through a temporary file beside it, flushed to disk before the rename
// so that a crash cannot leave an empty settings file behind.
Error AtomicWrite(const std::string& file, std::string_view data) {
  std::string dir = path::Dir(file);
  if (Error e = fs::MkdirAll(dir, 0755)) return Errorf("atomicWrite: ensure %s: %w", dir, e);
  mode_t mode = 0644;
  struct stat st;
  // An existing file keeps its permission bits, since the rename replaces it with a new file that
  // would otherwise have the temporary's 0600. A new file gets 0644. Failures other than a missing
  // file stop the write before a temporary exists.
  if (::stat(file.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Errorf("atomicWrite: stat %s: %w", file, PathError("stat", file, errno));
  }
  std::string tmp;
  // Looks for an unused name up to ten times; if all are taken, the last one goes to Create, whose
  // result decides.
  for (int attempt = 0; attempt < 10; ++attempt) {
    tmp = path::Join(dir, path::Base(file) + ".tmp." + RandomSuffix());
    if (!fs::PathExists(tmp)) break;
  }
  AtomicFile out(file, tmp, 0600);
  if (Error e = out.Create()) return Errorf("atomicWrite: tmp file: %w", e);
  if (Error e = out.Write(data)) return Errorf("atomicWrite: write tmp: %w", e);
  if (Error e = out.Close()) return Errorf("atomicWrite: close tmp: %w", e);
  // The mode is set before the rename, so the file never appears under its real name with the
  // temporary's permissions.
  if (::chmod(tmp.c_str(), mode) != 0) {
    return Errorf("atomicWrite: chmod tmp: %w", PathError("chmod", tmp, errno));
  }
  if (Error e = out.Rename()) return Errorf("atomicWrite: rename %s: %w", file, e);
  return Error();
}

Error WriteBootstrap(const std::string& file) {
  std::string text = BootstrapText();
  if (Error e = ValidateBytes(text, file)) return e;
  if (Error e = AtomicWrite(file, text)) return Errorf("EnsureDefaults: write %s: %w", file, e);
  Log("EnsureDefaults: wrote bootstrap settings.toml at %s", file);
  return Error();
}

// Absence is judged from `md`, while the text is read again, because the decoded document keeps
// neither comments nor layout. The pointers into the registry stay valid since nothing registers
// at this point.
Error AppendAbsentSections(const std::string& file, const MetaData& md) {
  std::vector<const SectionDefaults*> absent;
  for (const SectionDefaults& s : sectionRegistry()) {
    if (s.IsAbsent && s.IsAbsent(md)) absent.push_back(&s);
  }
  if (absent.empty()) return Error();
  auto [text, rerr] = fs::ReadFile(file);
  if (rerr) return Errorf("EnsureDefaults: re-read %s: %w", file, rerr);
  // Without this a last line lacking its newline would run into what is appended. The newline
  // added for each section below then gives a blank line before it.
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::vector<std::string> names;
  for (const SectionDefaults* s : absent) {
    text += '\n';
    text += s->BootstrapTemplate;
    names.push_back(s->Name);
  }
  // The combined text is checked, not just the new part, as a template can be valid alone and
  // still clash with what the user wrote.
  if (Error e = ValidateBytes(text, file)) return e;
  if (Error e = AtomicWrite(file, text)) return Errorf("EnsureDefaults: append %s: %w", file, e);
  Log("EnsureDefaults: appended missing section(s) %v to %s", names, file);
  return Error();
}

}  // namespace

// Ties the generic section code to the sources list. Render quotes both fields with %q, and
// ValidateEntry is stricter than the check on the file: it wants a name as well as a URL.
const ArraySection<ManifestRemote> remotesSection{
    "remotes.sources",
    [](const SettingsToml& doc) { return doc.Remotes.Sources; },
    [](const ManifestRemote& r) { return r.Name; },
    [](const ManifestRemote& r) {
      return Sprintf("[[remotes.sources]]\nname = %q\nurl = %q\n", r.Name, r.URL);
    },
    [](const ManifestRemote& r) {
      if (r.Name.empty()) return Error::New("SetRemote: name must be non-empty");
      if (r.URL.empty()) return Error::New("SetRemote: url must be non-empty");
      return Error();
    },
};

namespace {
// The registry is filled here, after remotesSection in this same file is constructed.
[[maybe_unused]] const bool kRegistered =
    (RegisterArraySection(remotesSection, ArraySectionOptions{RemotesTemplate(), ValidateRemotes}),
     true);
}  // namespace

bool MetaData::IsDefined(const std::vector<std::string>& path) const {
  return std::find(Keys.begin(), Keys.end(), path) != Keys.end();
}

// The one instance is allocated and never destroyed, so the reference remains usable during
// program exit.
const Error& ErrMissing() {
  static const Error& e = *new Error(Error::New("settings.toml does not exist"));
  return e;
}

const std::vector<SectionDefaults>& sectionRegistry() { return MutableRegistry(); }

std::string BootstrapText() {
  std::string text = kHeader;
  for (const SectionDefaults& s : sectionRegistry()) {
    text += '\n';
    text += s.BootstrapTemplate;
  }
  return text;
}

// Splits at the last dot: "remotes.sources" gives "remotes" and "sources", and "a.b.c" gives "a.b"
// and "c". A header with no dot, or whose last dot is its first or last character, is an error.
std::tuple<std::string, std::string, Error> arraySectionTableKey(const std::string& header) {
  size_t dot = header.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == header.size()) {
    return {"", "", Errorf("array section header %q must include a parent table and key", header)};
  }
  return {header.substr(0, dot), header.substr(dot + 1), Error()};
}

Error EnsureDefaults(const std::string& keltDir) {
  if (keltDir.empty()) return Error::New("EnsureDefaults: keltDir is empty");
  if (Error e = fs::MkdirAll(keltDir, 0755)) {
    return Errorf("EnsureDefaults: ensure %s: %w", keltDir, e);
  }
  std::string file = path::Join(keltDir, "settings.toml");
  auto [doc, md, err] = internal::readWithMetadata(keltDir);
  // Tested before the general error branch, because a missing file also arrives as an error and
  // would otherwise be reported as broken instead of being created.
  if (err.Is(ErrMissing())) return WriteBootstrap(file);
  if (err) {
    LogError("EnsureDefaults: %v (leaving file untouched so you can fix it by hand)", err);
    // Every source the user listed is gone: the terminal must say so, not only the log.
    logger::Warn(
        Sprintf("%v; none of its manifest sources is used, the catalogue comes from "
                "assetsManifest alone",
                err));
    // A broken file is not a failure of this call, so the program goes on; a later
    // loadArraySection gets the error itself.
    return Error();
  }
  return AppendAbsentSections(file, md);
}

namespace internal {

std::tuple<SettingsToml, MetaData, Error> readWithMetadata(const std::string& keltDir) {
  std::string file = path::Join(keltDir, "settings.toml");
  // An operation that looks at the file more than once (the defaults check, then the
  // sources) decodes it once while it stays as it was.
  using Read = std::pair<SettingsToml, MetaData>;
  std::optional<FileIdentity> id;
  // A record found here has already passed decoding and validation, because Keep below is reached
  // only after both.
  if (auto kept = FindRecord<Read>(file, id)) return {kept->first, kept->second, Error()};
  auto [text, rerr] = fs::ReadFile(file);
  if (IsNotExist(rerr)) return {SettingsToml{}, MetaData{}, ErrMissing()};
  if (rerr) return {SettingsToml{}, MetaData{}, Errorf("read %s: %w", file, rerr)};
  NoteRecordDecode(file);
  auto [doc, md, derr] = Decode(text, file);
  if (derr) return {SettingsToml{}, MetaData{}, derr};
  if (Error e = Validate(doc, file, md)) return {SettingsToml{}, MetaData{}, e};
  // Kept only when what was read is what the file still is.
  if (auto memo = RecordMemo::Current(); memo && id && IdentityOf(file) == id)
    memo->Keep(file, *id, Read{doc, md});
  // The memo has taken its copies by now, so the originals can be moved out; moving them earlier
  // would store empty records.
  return {std::move(doc), std::move(md), Error()};
}

// This runs before main, where no caller could handle an error, so a bad descriptor is printed to
// stderr and the program aborted.
void registerSection(Error err, SectionDefaults entry) {
  if (err) {
    std::fprintf(stderr, "%s\n", Sprintf("settings.RegisterArraySection: %v", err).c_str());
    std::abort();
  }
  MutableRegistry().push_back(std::move(entry));
}

// Unlike arraySectionTableKey this splits at every dot, giving the path form that
// MetaData::IsDefined compares: "remotes.sources" becomes {"remotes", "sources"}. For the last
// part `dot` is npos, and substr cuts the oversized length down to the end of the string.
std::vector<std::string> splitHeader(const std::string& header) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = header.find('.', start);
    parts.push_back(header.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace internal

}  // namespace kelt::kelt_libs::settings
