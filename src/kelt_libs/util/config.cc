// The process-wide configuration behind every Util, and the tool folder.

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/util.h"
#include "vask/v_api/folders.h"

namespace kelt::kelt_libs::util {

using logger::Log;
using logger::LogError;

namespace {

constexpr const char* kUserConfig = "kelt.ini";
constexpr const char* kStagingConfig = "kelt_default.ini";
constexpr const char* kTemplateFile = "kelt_template.ini";

// readlink does not terminate its result, so the buffer is cut to the returned length.
std::pair<std::string, Error> ReadProcSelfExe() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return {"", PathError("readlink", "/proc/self/exe", errno)};
  buf.resize(static_cast<size_t>(n));
  return {buf, Error()};
}

// One mutex (not re-entrant) guards everything here; loading happens under it, so nothing a
// load calls may come back into these operations.
struct State {
  std::mutex mu;
  // Empty until the first load and again after a reset; that emptiness is what makes LoadConfig
  // read the files.
  std::optional<ini::File> config;
  // The [settings] keys that count as chosen by the user, as opposed to values filled in from the
  // built-in defaults. GetConfiguredVal answers from this set.
  std::set<std::string> configured;
  // Survives ResetConfig and DeleteConfig, so the folders are looked up and ensured once per
  // process, outside of tests.
  std::string kelt_dir;
};

State& S() {
  static State* s = new State;  // never destroyed: other tasks may still ask at exit
  return *s;
}

// The template writer runs beside the operation that loaded the configuration, and only
// when there is no template yet (the usual run starts no thread for it); a later load waits
// for the previous writer first, and exit waits for the last one.
class TemplateTask {
 public:
  ~TemplateTask() { Join(); }
  void Start(std::string kelt_dir) {
    std::lock_guard lk(mu_);
    // Assigning to a std::thread that is still joinable terminates the program, so the previous
    // writer must be joined before a new one is started.
    if (t_.joinable()) t_.join();
    if (fs::PathExists(path::Join(kelt_dir, kTemplateFile))) return;
    // The thread owns its copy of the folder name and touches nothing in State. It has to stay
    // that way: Start can wait for a writer while the State mutex is held, so a writer wanting
    // that mutex would deadlock.
    t_ = std::thread([dir = std::move(kelt_dir)] { WriteTemplate(dir); });
  }
  void Join() {
    std::lock_guard lk(mu_);
    if (t_.joinable()) t_.join();
  }

 private:
  static void WriteTemplate(const std::string& dir);
  std::mutex mu_;
  std::thread t_;
};

TemplateTask& Template() {
  static TemplateTask t;
  return t;
}

// Serves both as the configuration when no file is usable and as the body of the template, so the
// template shows exactly the values in force without a file.
ini::File HardcodedConfig() {
  ini::File f;
  ini::Section& s = f.Ensure(kSettingsSection);
  for (const auto& d : kDefaultSettings) s.Set(d.key, std::string(d.value));
  return f;
}

void TemplateTask::WriteTemplate(const std::string& dir) {
  std::string file = path::Join(dir, kTemplateFile);
  // Checked again on the thread, as another process may have created the template since Start
  // looked.
  if (fs::PathExists(file)) return;
  // Written whole beside it and renamed, so a reader never sees half a template; the copy
  // name is per process, so two processes writing at once do not share it.
  AtomicFile f(file, Sprintf("%s.%d.copy", file, static_cast<int>(::getpid())));
  if (Error e = f.Create()) {
    LogError("error opening template file %s: %s", file, e);
    return;
  }
  // Each step runs only if the one before succeeded, so an incomplete copy is never renamed into
  // place. Failure is only logged, because the configuration does not depend on the template.
  Error e = f.Write(internal::TemplateText());
  if (!e) e = f.Close();
  if (!e) e = f.Rename();
  if (e) {
    LogError("error writing template file %s: %s", file, e);
    return;
  }
  Log("loadConfig: template file created: %s", file);
}

// Throws rather than returning an error, since nothing can work without the folder. The callers
// hold the State mutex through a lock_guard, which releases it as the exception passes.
std::string LoadKeltDir(VaskGoAPI& vask) {
  std::string varnel = vask.VarnelDirectory();
  if (Error e = vask.EnsureDirectory(varnel)) {
    throw vask::v_api::UnrecoverableError(e.Message());
  }
  std::string dir = path::Join(varnel, "kelt");
  if (Error e = vask.EnsureDirectory(dir)) {
    throw vask::v_api::UnrecoverableError(e.Message());
  }
  return dir;
}

// Needs st.config to be set. Keys written with an empty value are included here; GetConfiguredVal
// sorts them out when asked.
void RecordConfiguredKeys(State& st) {
  st.configured.clear();
  if (const ini::Section* s = st.config->Find(kSettingsSection)) {
    for (const auto& [k, v] : s->Keys()) st.configured.insert(k);
  }
}

void ApplyLoggingSwitch(const ini::File& f) {
  // The comparison is exact: "true" or an empty or absent value switches logging on, and anything
  // else, "True" and "1" included, switches it off.
  std::string v = f.Value(kSettingsSection, "logging");
  logger::SetLoggingEnabled(v == "true" || v.empty());
}

// Only [settings] is read: a setting written before it or in a section of another name
// ("[Settings]", "[setting]") would silently give way to the built-in value, so each is said.
// Other keys of the default section stay unsaid: they are there for %(name)s references.
void WarnOutsideSettings(const ini::File& f, const std::string& file) {
  const ini::Section* settings = f.Find(kSettingsSection);
  for (const ini::Section& s : f.Sections()) {
    if (s.Name() == kSettingsSection) continue;
    if (s.Name() != ini::kDefaultSection) {
      logger::Warn(
          Sprintf("%s: line %d: section [%s] is not read, only [%s] is; its keys are "
                  "ignored, and each setting takes its value from [%s] or else the "
                  "built-in default",
                  file, s.Line(), s.Name(), kSettingsSection, kSettingsSection));
      continue;
    }
    for (const auto& [key, value] : s.Keys()) {
      // Only names of real settings are worth a warning; other keys may be there just to be
      // referenced.
      std::optional<std::string_view> builtIn = DefaultValue(key);
      if (!builtIn) continue;
      std::string instead = settings && settings->Has(key)
                                ? Sprintf("the value in [%s]", kSettingsSection)
                                : Sprintf("the built-in value %q", std::string(*builtIn));
      logger::Warn(
          Sprintf("%s: line %d: setting %q is outside [%s] and is ignored; %s is used "
                  "instead",
                  file, s.LineOf(key), key, kSettingsSection, instead));
    }
  }
}

// Staging file, user file or built-in defaults; the caller holds the mutex.
void LoadConfig(State& st, VaskGoAPI& vask, SystemAPI& sys) {
  // A loaded configuration is kept until it is reset, so edits to the file on disk go unnoticed
  // until then.
  if (st.config) return;
  if (st.kelt_dir.empty()) st.kelt_dir = LoadKeltDir(vask);

  auto [exe, exe_err] = executablePathFn ? executablePathFn() : ReadProcSelfExe();
  if (exe_err) {
    throw vask::v_api::UnrecoverableError(Sprintf("cannot get kelt executable info: %v", exe_err));
  }
  std::string exe_dir = path::Dir(exe);
  Log("loadStagingConfig kelt executable folder: %s", exe_dir);
  bool user_file_broken = false;
  std::vector<std::string> broken;  // "file: why" of each file passed over
  std::string used_file;
  // Tried in order, the first that loads winning: for /a/b/c/d/kelt the folders are /a/b/c/d, then
  // /a/b, then /a. A candidate that exists but fails to load is noted and the search goes on. The
  // user's file is consulted only when none of them loaded.
  for (const std::string& candidate :
       {path::Join(exe_dir, kStagingConfig), path::Join(exe_dir, "../..", kStagingConfig),
        path::Join(exe_dir, "../../..", kStagingConfig)}) {
    if (sys.OSIsNotExist(candidate)) continue;
    auto [f, err] = sys.IniLoad(candidate);
    if (err) {
      LogError("loadConfig: cannot use %s: %v", candidate, err);
      broken.push_back(Sprintf("%s: %v", candidate, err));
      continue;
    }
    st.config = std::move(f);
    RecordConfiguredKeys(st);
    used_file = candidate;
    Log("loadConfig: staging config is used: %s", candidate);
    break;
  }
  if (!st.config) {
    std::string user = path::Join(st.kelt_dir, kUserConfig);
    if (!sys.OSIsNotExist(user)) {
      Log("loadConfig: default config path is used: %s", user);
      auto [f, err] = sys.IniLoad(user);
      if (err) {
        LogError("loadConfig: cannot use %s: %v", user, err);
        broken.push_back(Sprintf("%s: %v", user, err));
        user_file_broken = true;
      } else {
        st.config = std::move(f);
        RecordConfiguredKeys(st);
        used_file = user;
      }
    }
  }
  std::string used = "the built-in defaults";
  if (!st.config) {
    Log("loadConfig hardcoded values are used");
    st.config = HardcodedConfig();
    st.configured.clear();
  } else {
    used = used_file;
    for (const std::string& key : st.configured) {
      if (!DefaultValue(key)) {
        logger::Warn(Sprintf("%s: unknown setting %q in [%s]; it is ignored", used_file, key,
                             kSettingsSection));
      }
    }
    WarnOutsideSettings(*st.config, used_file);
  }
  // The warnings wait until here because each one names what is used instead, which is not known
  // while the search is still running.
  for (const std::string& b : broken) {
    logger::Warn(Sprintf("%s; the file is not used, %s instead", b, used));
  }
  // When the user's file could not be read, their choice about logging is unknown, so the switch
  // stays as it was instead of following the built-in default.
  if (!user_file_broken) ApplyLoggingSwitch(*st.config);
  Template().Start(st.kelt_dir);
}

Error NotLoaded() { return Error::New("config file is missed or corrupted"); }

}  // namespace

// Can be replaced to make LoadConfig look for staging files elsewhere; if it is empty,
// ReadProcSelfExe is used directly.
ExecutablePathFunc executablePathFn = ReadProcSelfExe;

// The plain implementation is one shared instance, used when this Util was given none.
VaskGoAPI& Util::Vask() {
  static VaskGo plain;
  return vask ? *vask : plain;
}

SystemAPI& Util::Sys() {
  static System plain;
  return system ? *system : plain;
}

Error Util::ValidateRefs(const std::vector<std::string>& refs) {
  return kelt_core::metadata::ValidateRefs(refs);
}

Error Util::ValidateVersionAgainstKeltSpec(const std::string& version) {
  return kelt_core::metadata::ValidateVersionAgainstKeltSpec(version);
}

// nullopt means the name is not a setting at all, which differs from a setting whose default is
// empty. The unknown-key checks in LoadConfig and LoadSettings rely on that difference.
std::optional<std::string_view> DefaultValue(std::string_view key) {
  for (const auto& d : kDefaultSettings) {
    if (d.key == key) return d.value;
  }
  return std::nullopt;
}

// Loads the whole configuration, not just the folder, so it can throw like the other accessors,
// and it must not be called with the State mutex held.
std::string Util::KeltDir() {
  State& st = S();
  std::lock_guard lk(st.mu);
  LoadConfig(st, Vask(), Sys());
  return st.kelt_dir;
}

// An empty value counts as unset and gives way to the default. Reading is not free of effects: the
// default is stored in the loaded configuration, so GetSettings shows it from then on.
std::pair<std::string, Error> Util::GetConfigVal(const std::string& key) {
  State& st = S();
  std::lock_guard lk(st.mu);
  LoadConfig(st, Vask(), Sys());
  if (!st.config) return {"", NotLoaded()};
  ini::Section& s = st.config->Ensure(kSettingsSection);
  std::string v = st.config->Value(kSettingsSection, key);
  if (!v.empty()) return {v, Error()};
  if (auto d = DefaultValue(key)) {
    s.Set(key, std::string(*d));
    // The value now comes from the default, so the key no longer counts as configured.
    st.configured.erase(key);
    return {std::string(*d), Error()};
  }
  // A key with neither value nor default is entered as empty, so GetSettings lists it although
  // this call reports an error.
  if (!s.Has(key)) s.Set(key, "");
  return {"", Errorf("param not found: %s", key)};
}

// Tells a value the user chose from a default, without changing the configuration as GetConfigVal
// does. An unset or empty key gives false and no error; the error is for a configuration that is
// not there.
std::tuple<std::string, bool, Error> Util::GetConfiguredVal(const std::string& key) {
  State& st = S();
  std::lock_guard lk(st.mu);
  LoadConfig(st, Vask(), Sys());
  if (!st.config) return {"", false, NotLoaded()};
  if (!st.configured.count(key)) return {"", false, Error()};
  std::string v = st.config->Value(kSettingsSection, key);
  if (v.empty()) return {"", false, Error()};
  return {v, true, Error()};
}

std::pair<std::string, Error> ArchiveCacheFolder(UtilAPI& util) {
  static constexpr const char* kKey = "archiveCacheFolder";
  auto [value, configured, err] = util.GetConfiguredVal(kKey);
  if (err) return {"", err};
  // Taking the default here instead of calling GetConfigVal leaves the shared configuration
  // unchanged.
  if (!configured) value = std::string(DefaultValue(kKey).value_or(""));
  if (value.empty()) return {"", Errorf("param not found: %s", kKey)};
  // KeltDir takes the State mutex itself, so this function works through the public calls and
  // holds no lock of its own.
  return {path::Join(util.KeltDir(), value), Error()};
}

// Changes the loaded configuration in memory only; no file is written, and a reset discards the
// changes.
Error Util::UpdateSettings(const Settings& settings) {
  if (settings.empty()) return Error();
  State& st = S();
  std::lock_guard lk(st.mu);
  LoadConfig(st, Vask(), Sys());
  if (!st.config) return NotLoaded();
  ini::Section& s = st.config->Ensure(kSettingsSection);
  for (const auto& [k, v] : settings) {
    if (k.empty()) return Error::New("UpdateSettings: empty key name");
    bool was_configured = st.configured.count(k) > 0;
    s.Delete(k);
    s.Set(k, v);
    auto d = DefaultValue(k);
    // Setting an untouched key to its own default does not make it configured. A key that was
    // configured stays so even when set back to the default, because the user did name it.
    if (!was_configured && d && *d == v) {
      st.configured.erase(k);
    } else {
      st.configured.insert(k);
    }
  }
  return Error();
}

Settings Util::GetSettings() {
  State& st = S();
  std::lock_guard lk(st.mu);
  LoadConfig(st, Vask(), Sys());
  Settings out;
  if (!st.config) return out;
  // Sections are flattened into one map in file order, so where two hold the same key the later
  // one's value is returned.
  for (const ini::Section& s : st.config->Sections()) {
    for (const auto& [k, v] : s.Keys()) out[k] = v;
  }
  return out;
}

// Stricter than LoadConfig: an extra section or an unknown key, which only draw a warning there,
// reject the whole file here. The default section is tolerated but its keys are not returned. The
// result goes to the caller and the shared state is not touched.
std::pair<Settings, Error> Util::LoadSettings(const std::string& file) {
  if (Sys().OSIsNotExist(file)) return {{}, Errorf("%s does not exist", file)};
  auto [f, err] = Sys().IniLoad(file);
  if (err) return {{}, Errorf("error loading settings file %s: %w", file, err)};
  const ini::Section* settings = f.Find(kSettingsSection);
  if (!settings || settings->Keys().empty())
    return {{}, Errorf("settings file %s must contain a [settings] section", file)};
  for (const ini::Section& s : f.Sections()) {
    if (s.Name() != kSettingsSection && s.Name() != ini::kDefaultSection)
      return {{},
              Errorf("settings file %s contains unexpected section [%s]; only [settings] is "
                     "allowed",
                     file, s.Name())};
  }
  Settings out;
  for (const auto& [k, v] : settings->Keys()) {
    if (!DefaultValue(k)) return {{}, Errorf("unknown setting %q in %s", k, file)};
    out[k] = v;
  }
  return {out, Error()};
}

// The next access loads the files again, dropping whatever UpdateSettings had changed.
void Util::ResetConfig() {
  State& st = S();
  std::lock_guard lk(st.mu);
  st.config.reset();
  st.configured.clear();
}

Error Util::DeleteConfig() {
  State& st = S();
  std::lock_guard lk(st.mu);
  // The path is built from the API and not from kelt_dir, which is still empty if nothing has been
  // loaded yet. This also avoids a load just to delete the file.
  std::string file = path::Join(Vask().VarnelDirectory(), "kelt", kUserConfig);
  if (!Sys().OSIsNotExist(file)) {
    // Returning here leaves the loaded configuration in place, so memory and disk still agree when
    // the removal fails.
    if (Error e = Sys().OSRemove(file)) return e;
  }
  st.config.reset();
  st.configured.clear();
  return Error();
}

// Does not trigger a load. A snapshot taken before the first one holds no configuration, and
// restoring it makes the next access read the files.
ConfigSnapshot Util::SnapshotConfig() {
  State& st = S();
  std::lock_guard lk(st.mu);
  return ConfigSnapshot{st.config, st.configured};
}

void Util::RestoreConfig(ConfigSnapshot snapshot) {
  State& st = S();
  std::lock_guard lk(st.mu);
  st.config = std::move(snapshot.config);
  st.configured = std::move(snapshot.configured);
}

void JoinTemplateTask() { Template().Join(); }

namespace internal {

void ResetConfigStateForTest() {
  // Joined before the mutex is taken, so a writer started by an earlier load cannot still be
  // creating its template after the state has been cleared.
  JoinTemplateTask();
  State& st = S();
  std::lock_guard lk(st.mu);
  st.config.reset();
  st.configured.clear();
  st.kelt_dir.clear();
}

// The leading lines start with ";", which makes them INI comments, so the file can be renamed to
// kelt.ini as it stands.
std::string TemplateText() {
  return ";this file is generated by kelt, do not modify\n"
         ";if you want to modify the settings - rename this file to kelt.ini\n" +
         HardcodedConfig().Render();
}

}  // namespace internal

}  // namespace kelt::kelt_libs::util
