#include "kelt_libs/assets/assets.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/filelock.h"
#include "base/format.h"
#include "base/http.h"
#include "base/http_proxy.h"
#include "base/path.h"
#include "base/url.h"
#include "kelt_libs/logger/logger.h"
#include "vask/v_http/hash.h"

namespace kelt::kelt_libs::assets {

using logger::Log;

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// A cause whose text repeats `raw` gets the redacted form instead, so that a signed query
// never reaches a message.
Error Scrub(const Error& cause, const std::string& raw) {
  std::string shown = url::RedactText(raw);
  const std::string& msg = cause.Message();
  if (shown == raw || raw.empty() || msg.find(raw) == std::string::npos) return cause;
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = msg.find(raw, pos)) != std::string::npos; pos = at + raw.size()) {
    out.append(msg, pos, at - pos);
    out += shown;
  }
  out.append(msg, pos);
  return Error::Wrap(out, cause);
}

// An absolute URL or an absolute path, as an HTTP request line would accept it.
std::pair<url::Url, Error> ParseRequestURI(const std::string& raw) {
  auto [u, err] = url::Parse(raw);
  if (err) return {u, err};
  if (u.scheme.empty() && !path::IsAbs(raw)) {
    return {u, Errorf("parse %q: invalid URI for request", raw)};
  }
  return {u, Error()};
}

// Go's FileMode.String() of a non-regular file ("prw-r--r--", "Dcrw-rw-rw-").
std::string ModeText(mode_t m) {
  std::string s;
  if (S_ISDIR(m)) s += 'd';
  if (S_ISBLK(m) || S_ISCHR(m)) s += 'D';
  if (S_ISFIFO(m)) s += 'p';
  if (S_ISSOCK(m)) s += 'S';
  if (m & S_ISUID) s += 'u';
  if (m & S_ISGID) s += 'g';
  if (S_ISCHR(m)) s += 'c';
  if (m & S_ISVTX) s += 't';
  if (s.empty() && !S_ISREG(m)) s += '?';
  if (s.empty()) s += '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (m & (1 << (8 - i))) ? rwx[i] : '-';
  return s;
}

// The zip's folder: the asset path up to the last "." of its name.
std::string WithoutExtension(const std::string& p) {
  std::string ext = path::Ext(p);
  return p.substr(0, p.size() - ext.size());
}

// The shared implementations for fields left empty.
util::Util& DefaultUtil() {
  static util::Util u;
  return u;
}
util::VaskGo& DefaultVask() {
  static util::VaskGo v;
  return v;
}
util::System& DefaultSystem() {
  static util::System s;
  return s;
}
FileMutex& DefaultMutex() {
  static FileMutex m;
  return m;
}

}  // namespace

namespace internal {

std::pair<int64_t, Error> ParseInt64(const std::string& text) {
  auto syntax = [&] { return Errorf("strconv.ParseInt: parsing %q: invalid syntax", text); };
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i == text.size()) return {0, syntax()};
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return {0, syntax()};
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (!overflow && v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return {0, Errorf("strconv.ParseInt: parsing %q: value out of range", text)};
  if (neg)
    return {
        v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v),
        Error()};
  return {static_cast<int64_t>(v), Error()};
}

}  // namespace internal

std::pair<UnlockFunc, Error> FileMutex::Lock(const std::string& path) {
  auto [lock, err] = LockFile(path);
  if (err) return {nullptr, err};
  auto held = std::make_shared<FileLock>(std::move(lock));
  return {[held] { held->Unlock(); }, Error()};
}

std::string sanitizeFilename(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
      case '\0':
        c = '_';
        break;
      default:
        break;
    }
  }
  if (out.size() > 50) out.resize(50);
  return out;
}

std::string AssetFolderName(const std::string& url_text) {
  vask::v_http::Sha256 sha;
  sha.Update(url_text.data(), url_text.size());
  vask::v_http::Digest d = sha.Final();
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()))
      .substr(0, 16);
}

std::string AssetFileName(const std::string& url_text) {
  auto [u, err] = url::Parse(url_text);
  std::string p = err ? url_text.substr(0, url_text.find_first_of("?#")) : u.path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string name = sanitizeFilename(p.substr(p.rfind('/') + 1));
  if (name.empty() || name == "." || name == "..") return "asset";
  return name;
}

util::UtilAPI& Assets::Util() { return util ? *util : DefaultUtil(); }
util::VaskGoAPI& Assets::Vask() { return vask ? *vask : DefaultVask(); }
util::SystemAPI& Assets::System() { return system ? *system : DefaultSystem(); }
FileMutexAPI& Assets::Mutex() { return fileMutex ? *fileMutex : DefaultMutex(); }

std::pair<std::string, Error> Assets::SyncAssetByType(const std::string& key) {
  auto [value, err] = Util().GetConfigVal(key);
  if (err) return {"", Errorf("error GetConfigVal %s: %w", key, err)};
  auto [u, perr] = ParseRequestURI(value);
  if (perr) {
    return {"", Errorf("error parsing url %s: %w", url::RedactText(value), Scrub(perr, value))};
  }
  if (u.scheme == "file") return useLocalFile(u.PathUnescaped());
  if (u.scheme != "http" && u.scheme != "https") return useLocalFile(value);
  auto [assetPath, aerr] = prepareAssetPath(u.String());
  if (aerr) return {"", aerr};
  if (EndsWith(value, ".zip")) return syncZipAsset(value, assetPath, "");
  auto [downloaded, serr] = syncAsset(value, assetPath, "", nullptr);
  if (serr) return {"", serr};
  return {assetPath, Error()};
}

std::pair<std::string, Error> Assets::SyncAssetByURL(const std::string& assetURL,
                                                     const std::string& downloadURL,
                                                     const std::string& timestampDownloadURL) {
  auto [u, perr] = url::Parse(assetURL);
  if (perr) {
    return {"",
            Errorf("error parsing url %s: %w", url::RedactText(assetURL), Scrub(perr, assetURL))};
  }
  const std::string& from = downloadURL.empty() ? assetURL : downloadURL;
  auto [du, derr] = url::Parse(from);
  if (derr) {
    return {"",
            Errorf("error parsing download url %s: %w", url::RedactText(from), Scrub(derr, from))};
  }
  if (du.scheme == "file") return useLocalFile(du.PathUnescaped());
  if (du.scheme != "http" && du.scheme != "https") return useLocalFile(assetURL);
  auto [assetPath, aerr] = prepareAssetPath(u.String());
  if (aerr) return {"", aerr};
  if (EndsWith(assetURL, ".zip")) return syncZipAsset(from, assetPath, timestampDownloadURL);
  auto [downloaded, serr] = syncAsset(from, assetPath, timestampDownloadURL, nullptr);
  if (serr) return {"", serr};
  return {assetPath, Error()};
}

std::string Assets::MirrorFolder(const std::string& assetURL) {
  auto [u, err] = url::Parse(assetURL);
  if (err || (u.scheme != "http" && u.scheme != "https") || !EndsWith(assetURL, ".zip")) return "";
  return WithoutExtension(assetPath(u.String()));
}

std::string Assets::assetPath(const std::string& assetURL) {
  return path::Join(Util().KeltDir(), "assets", sanitizeFilename(AssetFolderName(assetURL)),
                    AssetFileName(assetURL));
}

std::pair<std::string, Error> Assets::prepareAssetPath(const std::string& assetURL) {
  std::string p = assetPath(assetURL);
  const std::string dir = path::Dir(p);
  if (System().OSIsNotExist(dir)) {
    if (Error e = System().OSMkdirAll(dir, 0777)) {
      return {"", Errorf("error creating asset directory %s: %w", dir, e)};
    }
  }
  Log("prepareAssetPath: url: %s path: %s", url::RedactText(assetURL), p);
  return {p, Error()};
}

std::pair<std::string, Error> Assets::syncZipAsset(const std::string& downloadURL,
                                                   const std::string& assetPath,
                                                   const std::string& timestampURL) {
  std::string folder = WithoutExtension(assetPath);
  bool unpackFailed = false;
  auto [downloaded, err] = syncAsset(downloadURL, assetPath, timestampURL, &unpackFailed);
  if (err) return {unpackFailed ? folder : "", err};
  return {folder, Error()};
}

std::pair<bool, Error> Assets::syncAsset(const std::string& downloadURL,
                                         const std::string& assetPath,
                                         const std::string& timestampURL, bool* unpackFailed) {
  // The lock file stays: removing it would let a process that waits on the old file and one
  // that creates a new one sync at the same time.
  auto [unlock, lerr] = Mutex().Lock(assetPath + ".lock");
  if (lerr) return {false, lerr};
  struct Unlocker {
    UnlockFunc f;
    ~Unlocker() {
      if (f) f();
    }
  } unlocker{unlock};

  auto [local, terr] = localTimestamp(assetPath);
  if (terr) return {false, terr};
  // A zip whose folder is gone (removed by hand, or a sync killed while swapping folders)
  // is fetched again rather than reported current with nothing behind it.
  if (unpackFailed != nullptr && local != 0 && !Vask().PathExists(WithoutExtension(assetPath))) {
    local = 0;
  }
  const std::string tsURL = timestampURL.empty() ? downloadURL + ".timestamp" : timestampURL;
  const std::string tsFile = assetPath + ".timestamp";
  const std::string tsPart = tsFile + ".part";
  const std::string part = assetPath + ".part";

  // Scratch copies: a download creates its file anew, so one left behind changes nothing.
  auto drop = [&](const std::string& file) { (void)System().OSRemove(file); };

  int64_t remote = 0;
  if (local != 0) {
    auto [r, rerr] = remoteTimestamp(tsURL);
    if (rerr) return {false, rerr};
    if (local >= r) return {false, Error()};
    remote = r;
  } else {
    drop(tsPart);
    if (Error e = download(tsURL, tsPart)) {
      drop(tsPart);
      return {false, Errorf("error downloading timestamp %s: %w", url::RedactText(tsURL),
                            Scrub(e, tsURL))};
    }
  }

  // Nothing of the current copy is touched until the new one is complete.
  auto discard = [&] {
    drop(part);
    drop(tsPart);
  };
  drop(part);
  if (Error e = download(downloadURL, part)) {
    discard();
    return {false, Errorf("error downloading asset %s: %w", url::RedactText(downloadURL),
                          Scrub(e, downloadURL))};
  }
  if (unpackFailed != nullptr) {
    if (Error e = unpackZip(part, WithoutExtension(assetPath))) {
      discard();
      *unpackFailed = true;
      return {false, e};
    }
  }
  if (Error e = Commit(part, assetPath)) {
    discard();
    return {false, e};
  }
  if (local == 0) {
    if (Error e = Commit(tsPart, tsFile)) {
      drop(tsPart);
      return {false, Errorf("error writing timestamp %s: %w", tsFile, e)};
    }
  } else if (Error e = writeTimestamp(tsFile, remote)) {
    return {false, e};
  }
  return {true, Error()};
}

// Assets over plain http are taken as package-site metadata is: allowed, with a warning,
// since nothing vouches for what comes back. The shared adapter refuses plain http for
// downloads, so such an asset goes through its options with plain http allowed; a replaced
// adapter is asked as it is.
Error Assets::download(const std::string& from, const std::string& to) {
  auto [u, err] = url::Parse(from);
  if (err || u.scheme != "http") return Vask().DownloadUnhashed(from, to);
  Log("warning: asset %s is read over plain http", url::RedactText(from));
  if (vask) return vask->DownloadUnhashed(from, to);
  return util::DownloadFileAllowingHttp(from, to);
}

// Flushed before the rename: after a crash, a renamed but empty file would pass for the
// current copy.
Error Assets::Commit(const std::string& part, const std::string& file) {
  auto [f, err] = System().OSOpen(part);
  if (err) return err;
  Error serr = f->Sync();
  if (Error cerr = f->Close(); !serr) serr = cerr;
  if (serr) return serr;
  return System().OSRename(part, file);
}

std::pair<int64_t, Error> Assets::localTimestamp(const std::string& assetPath) {
  const std::string tsFile = assetPath + ".timestamp";
  if (System().OSIsNotExist(tsFile) || System().OSIsNotExist(assetPath)) return {0, Error()};
  auto [data, err] = System().OSReadFile(tsFile);
  if (err) return {0, Errorf("error reading timestamp %s: %w", tsFile, err)};
  std::string text = TrimSpace(data);
  auto [v, perr] = internal::ParseInt64(text);
  if (perr) {
    return {0, Errorf("error parsing timestamp %s, line: %s, error: %w", tsFile, text, perr)};
  }
  // A negative stamp would make every sync a download that never brings the copy current.
  return {v < 0 ? 0 : v, Error()};
}

std::pair<int64_t, Error> Assets::remoteTimestamp(const std::string& tsURL) {
  http::Request req = http::Request::Get(tsURL);
  // The proxy as the platform's default client picks it from the environment.
  auto [proxy, proxy_err] = http::ProxyFromEnvironment(tsURL);
  if (proxy_err)
    return {0, Errorf("error downloading timestamp %s: %w", url::RedactText(tsURL), proxy_err)};
  req.proxy = proxy;
  auto [resp, err] = http::Do(req);
  if (err) {
    return {
        0, Errorf("error downloading timestamp %s: %w", url::RedactText(tsURL), Scrub(err, tsURL))};
  }
  std::string text = resp.body;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto [v, perr] = internal::ParseInt64(text);
  if (perr) {
    return {0, Errorf("error parsing timestamp %s, line: %s, error: %w", url::RedactText(tsURL),
                      text, perr)};
  }
  return {v, Error()};
}

Error Assets::unpackZip(const std::string& zipPath, const std::string& folder) {
  const std::string tmp = folder + ".unpack";
  const std::string old = folder + ".old";
  // Leftovers of a sync that was killed half-way: unpacking over them would carry their
  // files into the new copy.
  if (Error e = System().OSRemoveAll(tmp)) return Errorf("error clearing an earlier unpack: %w", e);
  if (Error e = System().OSRemoveAll(old)) return Errorf("error clearing an earlier copy: %w", e);
  // The staging folder is cleared again by the next sync before it is used.
  auto dropTmp = [&] { (void)System().OSRemoveAll(tmp); };
  if (Error e = Vask().EnsureDirectory(tmp)) return e;
  if (Error e = Vask().Unzip(zipPath, tmp)) {
    dropTmp();
    return e;
  }
  // The archive is expected to hold one top folder named like it; without one, the folder
  // is empty.
  const std::string unpacked = path::Join(tmp, path::Base(folder));
  if (!Vask().PathExists(unpacked)) {
    if (Error e = Vask().EnsureDirectory(unpacked)) {
      dropTmp();
      return e;
    }
  }
  bool had_old = Vask().PathExists(folder);
  if (had_old) {
    if (Error e = System().OSRename(folder, old)) {
      dropTmp();
      return e;
    }
  }
  if (Error e = System().OSRename(unpacked, folder)) {
    if (had_old) {
      // Unless the old copy is back, the asset is gone: say where it is.
      if (Error re = System().OSRename(old, folder))
        e = Error::Join(e, Errorf("error putting back %s: %w", folder, re));
    }
    dropTmp();
    return e;
  }
  // The next sync clears it before it swaps.
  (void)System().OSRemoveAll(old);
  // Beside its top folder a manifest archive carries the engines' remote files, which the
  // Core looks up next to the folder; a copy without them drops the old ones.
  const std::string remotes = path::Join(path::Dir(folder), "remotes");
  const std::string newRemotes = path::Join(tmp, "remotes");
  if (Error e = System().OSRemoveAll(remotes)) {
    dropTmp();
    return Errorf("error removing the old remote files: %w", e);
  }
  if (Vask().PathExists(newRemotes)) {
    if (Error e = System().OSRename(newRemotes, remotes)) {
      dropTmp();
      return e;
    }
  }
  dropTmp();
  return Error();
}

// Written beside the stamp, flushed and renamed over it: a stamp cut short by a crash would
// fail to parse on every later sync.
Error Assets::writeTimestamp(const std::string& file, int64_t value) {
  // The copy is made anew, so a link at its name is replaced, not written through.
  AtomicFile out(file, file + ".part");
  if (Error cerr = out.Create()) return Errorf("error creating timestamp %s: %w", file, cerr);
  Error werr = out.Write(std::to_string(value));
  if (!werr) werr = out.Close();
  if (!werr) werr = out.Rename();
  if (werr) return Errorf("error writing timestamp %s: %w", file, werr);
  return Error();
}

std::pair<std::string, Error> Assets::useLocalFile(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return {"", PathError("stat", p, errno)};
  if (S_ISDIR(st.st_mode)) return {"", Errorf("%s error: path cannot be folder", p)};
  if (!S_ISREG(st.st_mode)) {
    return {"", Errorf("%s error: wrong file mode - %s", p, ModeText(st.st_mode))};
  }
  if (!EndsWith(p, ".zip")) return {p, Error()};
  std::string dir = path::Dir(p);
  if (Error e = Vask().Unzip(p, dir)) return {"", e};
  auto [top, err] = Vask().GetFolderFromZip(p);
  if (err) return {"", err};
  return {path::Join(dir, top), Error()};
}

}  // namespace kelt::kelt_libs::assets
