// The folder operations of Util: emptying a folder and zipping a tree flat.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "kelt_libs/util/system.h"
#include "kelt_libs/util/util.h"

namespace kelt::kelt_libs::util {

namespace {

// The entry names of `dir` in listing order, and a failure met while listing, if any.
std::pair<std::vector<std::string>, Error> ListNames(const std::string& dir, Error* open_err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *open_err = PathError("open", dir, errno);
    return {names, Error()};
  }
  Error list_err;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) list_err = PathError("readdirent", dir, errno);
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return {names, list_err};
}

// Copies the whole of `in` to `out`.
Error Copy(Reader& in, Writer& out) {
  char buf[64 * 1024];
  for (;;) {
    auto [n, rerr] = in.Read(buf, sizeof buf);
    if (rerr) return rerr;
    if (n == 0) return Error();
    if (auto [w, werr] = out.Write(std::string_view(buf, n)); werr) return werr;
  }
}

// The walk of ZipDir: `p` and everything below it in lexical order; the first failure stops.
Error ZipTree(System& sys, ZipWriter& zw, const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return PathError("lstat", p, errno);
  if (!S_ISDIR(st.st_mode)) {
    auto [f, oerr] = sys.OSOpen(p);
    if (oerr) return oerr;
    auto [entry, cerr] = sys.ZipWriterCreate(zw, path::Base(p));
    if (cerr) return cerr;
    return Copy(*f, *entry);
  }
  Error open_err;
  auto [names, list_err] = ListNames(p, &open_err);
  if (open_err) return open_err;
  if (list_err) return list_err;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (Error e = ZipTree(sys, zw, path::Join(p, name))) return e;
  }
  return Error();
}

}  // namespace

Error Util::CleanupDir(const std::string& dir) {
  System sys;
  Error open_err;
  auto [names, list_err] = ListNames(dir, &open_err);
  if (open_err) return open_err;
  for (const std::string& name : names) {
    if (Error e = sys.OSRemoveAll(path::Join(dir, name))) return e;
  }
  // What could be listed is gone; the folder may still hold what could not.
  return list_err;
}

std::pair<std::string, Error> Util::ZipDir(const std::string& dir, const std::string& zip_name) {
  System sys;
  if (sys.OSIsNotExist(dir)) return {"", Errorf("dir does not exist: %s", dir)};
  const std::string zip_path = path::Join(path::Dir(path::Clean(dir)), zip_name);
  auto [file, cerr] = sys.OSCreate(zip_path);
  if (cerr) return {"", cerr};
  ZipWriter zw(*file);
  Error walk_err = ZipTree(sys, zw, dir);
  // An archive that could not be written whole is a failure, even when the walk went well.
  Error close_err = zw.Close();
  Error file_err = file->Close();
  if (walk_err) return {zip_path, walk_err};
  if (close_err) return {zip_path, close_err};
  return {zip_path, file_err};
}

}  // namespace kelt::kelt_libs::util
