// Archives as other tools make them (npm, git, dpkg-deb, GNU tar, Info-ZIP, Python's zipfile,
// jar), built here from the tools on the machine and installed through the built program from
// a package site on 127.0.0.1: the folder it is unpacked into holds what tar or unzip give of
// it, the recorded path is its own top folder, and the package is then located, installed
// again without an unpack, updated and removed, leaving nothing. A case whose tool is missing
// is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "kelt_runner.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

namespace fsys = std::filesystem;

// Runs `line` through sh in `dir`: "" on success, else the line and what it wrote.
std::string Sh(const std::string& dir, const std::string& line) {
  proc::Cmd cmd("sh", {"-c", line});
  cmd.SetDir(dir);
  std::string out, err;
  if (Error e = cmd.Run(&out, &err)) return line + ": " + e.Message() + "\n" + out + err;
  return "";
}

bool Have(const std::string& tool) { return Sh("/", "command -v '" + tool + "'").empty(); }

void Exec(const std::string& path, const std::string& data) {
  WriteTestFile(path, data);
  fsys::permissions(path, fsys::perms(0755));
}

// What tar gives a user who is not root (owner and permissions of the archive not kept).
constexpr const char* kTarX = "tar --no-same-owner --no-same-permissions -xf";

// One archive as a tool made it.
struct Made {
  std::string file;   // its name on the site, whose ending names its kind
  std::string top;    // the install folder below the folder it is unpacked into ("": that one)
  std::string error;  // the making failed
};

// Writes the archive of version `version` into `work` and what tar -x or unzip gives of it
// into `ref`.
using Maker = std::function<Made(const std::string& work, const std::string& ref,
                                 const std::string& version)>;

Made Npm(const std::string& work, const std::string& ref, const std::string& version) {
  const std::string src = work + "/npm-src";
  WriteTestFile(src + "/package.json",
                R"({"name":"corpus-npm","version":")" + version +
                    R"(","bin":{"corpus-npm":"bin/cli.js"},"files":["bin","lib"]})");
  Exec(src + "/bin/cli.js", "#!/usr/bin/env node\nrequire('../lib');\n");
  WriteTestFile(src + "/lib/index.js", "module.exports = '" + version + "';\n");
  WriteTestFile(src + "/README.md", "# corpus\n");
  // Offline, with a cache of its own: nothing of the machine's npm is read or written.
  std::string e = Sh(work, "HOME='" + work + "' npm_config_cache='" + work +
                               "/npm-cache' npm pack --offline --silent ./npm-src >/dev/null && "
                               "mv corpus-npm-" +
                               version + ".tgz npm.tgz");
  if (e.empty()) e = Sh(work, std::string(kTarX) + " npm.tgz -C '" + ref + "'");
  return {"npm.tgz", "package", e};
}

Made Git(const std::string& work, const std::string& ref, const std::string& version) {
  const std::string repo = work + "/repo";
  WriteTestFile(repo + "/main.c", "int main(void) { return 0; }\n");
  WriteTestFile(repo + "/VERSION", version + "\n");
  Exec(repo + "/scripts/build.sh", "#!/bin/sh\ncc main.c\n");
  fsys::create_symlink("main.c", repo + "/entry.c");
  const std::string git = "git -c user.name=t -c user.email=t@example.invalid";
  std::string e = Sh(repo, "git init -q . && git add -A && " + git +
                               " commit -q -m one && git archive --format=tar.gz "
                               "--prefix=src/ -o ../git.tar.gz HEAD");
  if (e.empty()) e = Sh(work, std::string(kTarX) + " git.tar.gz -C '" + ref + "'");
  return {"git.tar.gz", "src", e};
}

Made Deb(const std::string& work, const std::string& ref, const std::string& version) {
  const std::string pkg = work + "/deb";
  WriteTestFile(pkg + "/DEBIAN/control", "Package: corpus-deb\nVersion: " + version +
                                             "\nArchitecture: all\nMaintainer: t "
                                             "<t@example.invalid>\nDescription: corpus\n");
  Exec(pkg + "/usr/bin/corpus", "#!/bin/sh\necho " + version + "\n");
  WriteTestFile(pkg + "/usr/share/doc/corpus-deb/copyright", "none\n");
  std::string e = Sh(work,
                     "dpkg-deb -Zxz --root-owner-group --build deb corpus.deb >/dev/null && "
                     "ar x corpus.deb data.tar.xz");
  if (e.empty()) e = Sh(work, std::string(kTarX) + " data.tar.xz -C '" + ref + "'");
  return {"data.tar.xz", "usr", e};
}

// A tree with a name longer than the old tar header holds, a file with two names, a sparse
// file and a link, archived by GNU tar from inside its folder ("./" before every name).
// `several`: its top holds several entries, else the one folder "kit-2.0".
Made GnuTar(const std::string& work, const std::string& ref, const std::string& version,
            const std::string& format, const std::string& file, bool several) {
  const std::string src = work + "/" + format + "-src";
  const std::string top = several ? src : src + "/kit-2.0";
  Exec(top + "/bin/tool", "#!/bin/sh\necho " + version + "\n");
  fsys::create_hard_link(top + "/bin/tool", top + "/bin/tool-again");
  fsys::create_symlink("tool", top + "/bin/alias");
  WriteTestFile(top + "/share/" + std::string(60, 'd') + "/" + std::string(90, 'n') + ".txt",
                "long\n");
  WriteTestFile(top + "/README", version + "\n");
  std::string e =
      Sh(top, "mkdir -p data && truncate -s 4M data/sparse.img && printf end >> data/sparse.img");
  const char* letter = file.find("tbz") != std::string::npos ? "j" : "z";
  if (e.empty())
    // A FUSE home's cached attributes can make tar think a file changed as it was read
    // (status 1); the extraction below checks what the archive holds.
    e = Sh(work, "tar --format=" + format + " --sparse --warning=no-file-changed -c" + letter +
                     "f " + file + " -C '" + src + "' . || [ $? -eq 1 ]");
  if (e.empty()) e = Sh(work, std::string(kTarX) + " " + file + " -C '" + ref + "'");
  return {file, several ? "" : "kit-2.0", e};
}

Made InfoZip(const std::string& work, const std::string& ref, const std::string& version) {
  const std::string src = work + "/zip-src";
  Exec(src + "/app/bin/run", "#!/bin/sh\necho " + version + "\n");
  WriteTestFile(src + "/app/lib/data.txt", "data\n");
  fsys::create_symlink("data.txt", src + "/app/lib/current");
  fsys::create_directories(src + "/app/empty");
  std::string e = Sh(src, "zip -q -r -y ../infozip.zip app");
  if (e.empty()) e = Sh(work, "unzip -q infozip.zip -d '" + ref + "'");
  return {"infozip.zip", "app", e};
}

// Files at the top and no folder, as `zip` of a folder's content makes it: the package is the
// folder it is unpacked into.
Made FlatZip(const std::string& work, const std::string& ref, const std::string& version) {
  const std::string src = work + "/flat-src";
  Exec(src + "/run.sh", "#!/bin/sh\necho " + version + "\n");
  WriteTestFile(src + "/README", "flat\n");
  std::string e = Sh(src, "zip -q -r ../flat.zip .");
  if (e.empty()) e = Sh(work, "unzip -q flat.zip -d '" + ref + "'");
  return {"flat.zip", "", e};
}

// An entry with zip64 extra fields, and a folder and a file from host FAT with no attributes
// (a folder only by its trailing "/"), as Java tools write them.
Made PythonZip(const std::string& work, const std::string& ref, const std::string& version) {
  const std::string src = work + "/py-src";
  Exec(src + "/py/bin/run", "#!/bin/sh\necho " + version + "\n");
  WriteTestFile(work + "/make.py", R"(import sys, zipfile
src, version = sys.argv[1], sys.argv[2]
with zipfile.ZipFile("py.zip", "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
    z.write(src + "/py", "py/")
    z.write(src + "/py/bin", "py/bin/")
    z.write(src + "/py/bin/run", "py/bin/run")
    big = zipfile.ZipInfo("py/data/big.bin")
    big.external_attr = 0o100644 << 16
    with z.open(big, "w", force_zip64=True) as f:
        f.write(b"x" * 200000)
    fat = []
    for name, data in (("py/META-INF/", b""), ("py/META-INF/MANIFEST.MF", version.encode())):
        info = zipfile.ZipInfo(name)
        info.create_system = 0
        z.writestr(info, data)
        fat.append(info)
    # The attributes the writer added go before the central directory is written.
    for info in fat:
        info.external_attr = 0
)");
  std::string e = Sh(work, "python3 make.py '" + src + "' '" + version + "'");
  if (e.empty()) e = Sh(work, "unzip -q py.zip -d '" + ref + "'");
  return {"py.zip", "py", e};
}

// A jar names its folders by the trailing "/" alone, and holds META-INF beside its packages:
// no single top folder, so the package is the folder it is unpacked into.
Made Jar(const std::string& work, const std::string& ref, const std::string& version) {
  const std::string src = work + "/jar-src";
  WriteTestFile(src + "/com/example/Main.class", "\xca\xfe\xba\xbe" + version);
  WriteTestFile(src + "/config/app.properties", "version=" + version + "\n");
  std::string e = Sh(work, "jar cf corpus.jar -C jar-src . && mv corpus.jar jar.zip");
  if (e.empty()) e = Sh(work, "unzip -q jar.zip -d '" + ref + "'");
  return {"jar.zip", "", e};
}

// Zips and tars as macOS makes them, written by Python so that no Mac is needed: the Finder's
// zip holds "__MACOSX/" with AppleDouble "._" files beside the folder, macOS tar an AppleDouble
// "._tool" beside "tool/", and both a ".DS_Store". None of that counts for the top folder.
constexpr const char* kMacZip = R"(import sys, zipfile
out, top, version = sys.argv[1], sys.argv[2], sys.argv[3]
def add(z, name, data, mode):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = mode << 16
    z.writestr(info, data)
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    add(z, top + "/", b"", 0o40755)
    add(z, top + "/bin/", b"", 0o40755)
    add(z, top + "/bin/run", ("#!/bin/sh\necho " + version + "\n").encode(), 0o100755)
    add(z, top + "/.DS_Store", b"\0\0\0\1Bud1", 0o100644)
    for extra in sys.argv[4:]:
        name, data = extra.split("=", 1)
        add(z, top + "/" + name, data.encode(), 0o100755)
    add(z, "__MACOSX/", b"", 0o40755)
    add(z, "__MACOSX/" + top + "/", b"", 0o40755)
    add(z, "__MACOSX/._" + top, b"\0\5\26\7apple", 0o100644)
    add(z, "__MACOSX/" + top + "/bin/._run", b"\0\5\26\7apple", 0o100644)
)";

Made MacZip(const std::string& work, const std::string& ref, const std::string& version) {
  WriteTestFile(work + "/mac.py", kMacZip);
  std::string e = Sh(work, "python3 mac.py mac.zip tool '" + version + "'");
  if (e.empty()) e = Sh(work, "unzip -q mac.zip -d '" + ref + "'");
  return {"mac.zip", "tool", e};
}

Made MacTar(const std::string& work, const std::string& ref, const std::string& version) {
  WriteTestFile(work + "/mactar.py", R"(import io, sys, tarfile
version = sys.argv[1]
with tarfile.open("mac.tgz", "w:gz", format=tarfile.PAX_FORMAT) as t:
    def add(name, data=None, mode=0o644):
        info = tarfile.TarInfo(name)
        info.mode = mode
        if data is None:
            info.type = tarfile.DIRTYPE
            t.addfile(info)
        else:
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    add("./._tool", b"\0\5\26\7apple")
    add("./.DS_Store", b"\0\0\0\1Bud1")
    add("./tool/", mode=0o755)
    add("./tool/._run", b"\0\5\26\7apple")
    add("./tool/run", ("#!/bin/sh\necho " + version + "\n").encode(), 0o755)
)");
  std::string e = Sh(work, "python3 mactar.py '" + version + "'");
  if (e.empty()) e = Sh(work, std::string(kTarX) + " mac.tgz -C '" + ref + "'");
  return {"mac.tgz", "tool", e};
}

// A zip from a Windows tool that writes host FAT and "\" between folders; unzip warns (status
// 1) and rebuilds the tree.
Made FatBackslashZip(const std::string& work, const std::string& ref, const std::string& version) {
  WriteTestFile(work + "/fat.py", R"(import sys, zipfile
with zipfile.ZipFile("fat.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for name, data in (("win\\bin\\run.cmd", "@echo " + sys.argv[1]), ("win\\README.txt", "fat")):
        info = zipfile.ZipInfo(name)
        info.create_system = 0
        info.external_attr = 0x20
        z.writestr(info, data)
)");
  std::string e = Sh(work, "python3 fat.py '" + version + "'");
  if (e.empty()) e = Sh(work, "unzip -q fat.zip -d '" + ref + "' || [ $? -eq 1 ]");
  return {"fat.zip", "win", e};
}

// An old Windows zip with accented names in CP437 and no UTF-8 flag. unzip turns them into
// Latin-1; kelt writes UTF-8, the names the package's record can hold, so the reference tree's
// names are read from Latin-1.
Made Cp437Zip(const std::string& work, const std::string& ref, const std::string& version) {
  WriteTestFile(work + "/cp437.py", R"(import sys, zipfile
class Info(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode("cp437"), self.flag_bits
with zipfile.ZipFile("cp437.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for name in ("Caf\u00e9/", "Caf\u00e9/Men\u00fc.txt", "Caf\u00e9/sub/\u00c5ngstr\u00f6m.dat"):
        info = Info(name)
        info.create_system = 0
        info.external_attr = 0x10 if name.endswith("/") else 0x20
        z.writestr(info, "" if name.endswith("/") else sys.argv[1])
)");
  WriteTestFile(work + "/latin1.py", R"(import os, sys
for dirpath, dirs, files in os.walk(os.fsencode(sys.argv[1]), topdown=False):
    for n in dirs + files:
        os.rename(os.path.join(dirpath, n), os.path.join(dirpath, n.decode("latin-1").encode()))
)");
  std::string e = Sh(work, "python3 cp437.py '" + version + "'");
  if (e.empty())
    e = Sh(work, "unzip -q cp437.zip -d '" + ref + "' && python3 latin1.py '" + ref + "'");
  return {"cp437.zip", "Caf\xc3\xa9", e};
}

// What a tree holds, entry by entry: the type and permission bits, a file's content or a
// link's target, and for a file with more names the first of them. The cache's own file at
// the top is not the archive's.
std::map<std::string, std::string> Describe(const std::string& root) {
  std::map<std::string, std::string> out;
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> names;
  std::map<std::string, std::pair<dev_t, ino_t>> inode;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(root, ec);
       !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
    const std::string p = it->path().string(), rel = p.substr(root.size() + 1);
    if (rel == "apack-link.json") continue;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("folder ") + mode;
    } else if (S_ISLNK(st.st_mode)) {
      out[rel] = "link to " + fsys::read_symlink(p).string();
    } else {
      out[rel] = std::string("file ") + mode + " " + Sha256Check(ReadTestFile(p));
      if (st.st_nlink > 1) {
        names[{st.st_dev, st.st_ino}].push_back(rel);
        inode[rel] = {st.st_dev, st.st_ino};
      }
    }
  }
  for (const auto& [rel, key] : inode) {
    const auto& all = names[key];
    out[rel] += " also " + *std::min_element(all.begin(), all.end());
  }
  return out;
}

struct Case {
  std::string name;
  std::vector<std::string> tools;
  Maker make;
  bool single = false;       // the catalogue marks it forceClean: the single-version layout
  bool saveContent = false;  // the catalogue asks for the files to be recorded
};

class KeltCorpus : public ::testing::Test {
 protected:
  void SetUp() override { site_.Configure(TestHome()); }

  const KeltOptions ci_{
      .cwd = "", .env = {{"KELT_CI", "true"}}, .stdin_text = "", .keep_stdin_open = false};
  KeltResult Run(const std::vector<std::string>& args) { return RunKelt(args, ci_); }
  static std::string Cache() { return TestHome() + "/.varnel/kelt/installs/archive"; }

  // The path and version locate gives for the id ("" when it finds none).
  std::pair<std::string, std::string> Located(const std::string& id) {
    KeltResult r = Run({"--json", "locate", id});
    if (r.status != 0) return {"", ""};
    json::Value doc;
    EXPECT_FALSE(json::Parse(r.out, doc)) << r.out;
    if (doc.size() != 1) return {"", ""};
    return {doc[0]["path"].get<std::string>(), doc[0]["version"].get<std::string>()};
  }
  // The catalogue entry of one version of a case's archive, served at
  // /archives/<id>/<version>/<file>.
  std::pair<std::string, Made> Publishable(const Case& c, const std::string& id,
                                           const std::string& version, std::string* ref) {
    const std::string work = MakeTempDir("work"), out = MakeTempDir("ref");
    Made made = c.make(work, out, version);
    if (!made.error.empty()) return {"", made};
    *ref = out;
    std::string archive = site_.ArchiveFile(id + "/" + version + "/" + made.file,
                                            ReadTestFile(work + "/" + made.file));
    if (c.single) archive.insert(1, R"("forceClean":true,)");
    return {ArchiveEntry(id, version, archive, c.saveContent ? R"("saveContent":true,)" : ""),
            made};
  }
  // Nothing of the id is left in the cache (nor its archive `file`) or in either record.
  void ExpectGone(const std::string& id, const std::string& file) {
    EXPECT_EQ(Located(id).first, "");
    for (const std::string& name : DirEntries(Cache())) {
      EXPECT_NE(name.rfind(id, 0), 0u) << name << " left in the cache";
      EXPECT_NE(name, file) << name << " left in the cache";
      EXPECT_NE(name.rfind(".kelt-unpack", 0), 0u) << name << " left in the cache";
    }
    for (const std::string& record :
         {Cache() + "/local.json", TestHome() + "/.varnel/kelt/local.json"}) {
      if (fsys::exists(record)) {
        EXPECT_EQ(ReadTestFile(record).find("\"" + id + "\""), std::string::npos) << record;
      }
    }
  }

  PackageSite site_;
};

class KeltArchiveCorpus : public KeltCorpus, public ::testing::WithParamInterface<Case> {};

TEST_P(KeltArchiveCorpus, InstallsWhatTheToolsUnpack) {
  const Case& c = GetParam();
  for (const std::string& tool : c.tools)
    if (!Have(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string id = "corpus";
  std::string ref;
  auto [entry, made] = Publishable(c, id, "1.0.0", &ref);
  ASSERT_EQ(made.error, "");
  site_.Publish({entry});

  KeltResult r = Run({"install", id});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string unpacked = Cache() + "/" + id + (c.single ? "" : "-v1.0.0");
  const std::string want = made.top.empty() ? unpacked : unpacked + "/" + made.top;
  const auto [path, version] = Located(id);
  EXPECT_EQ(path, want);
  EXPECT_EQ(version, "1.0.0");
  const auto tree = Describe(unpacked);
  EXPECT_FALSE(tree.empty());
  EXPECT_EQ(tree, Describe(ref));
  if (c.saveContent) {
    // The record names every file as it is on disk.
    json::Value local;
    ASSERT_FALSE(json::Parse(ReadTestFile(Cache() + "/local.json"), local));
    size_t files = 0;
    for (const auto& p : local["packages"]) {
      if (p["id"].get<std::string>() != id) continue;
      for (const auto& f : p["contentArray"]) {
        ++files;
        EXPECT_TRUE(fsys::exists(f.get<std::string>())) << f.get<std::string>();
      }
    }
    EXPECT_EQ(files, static_cast<size_t>(std::count_if(tree.begin(), tree.end(), [](auto& e) {
                return e.second.rfind("folder", 0) != 0;
              })));
  }

  // Again: the copy is there, nothing is downloaded or unpacked.
  const std::string archivePath = "/archives/" + id + "/1.0.0/" + made.file;
  const int requests = site_.Server().Count(archivePath);
  struct stat before, after;
  ASSERT_EQ(::stat(want.c_str(), &before), 0);
  r = Run({"install", id});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(site_.Server().Count(archivePath), requests);
  ASSERT_EQ(::stat(want.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Located(id).first, want);

  r = Run({"uninstall", "--force", id, "--skip-running-check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Nothing uninstalled"), std::string::npos) << r.out;
  ExpectGone(id, made.file);
}

const Case kCases[] = {
    {"NpmPack", {"npm"}, Npm},
    {"NpmPackSingleVersion", {"npm"}, Npm, true},
    {"GitArchivePrefix", {"git"}, Git},
    {"DebianDataTarball", {"dpkg-deb", "ar"}, Deb},
    {"GnuTarOneTopFolder",
     {"tar", "truncate"},
     [](const std::string& w, const std::string& r, const std::string& v) {
       return GnuTar(w, r, v, "gnu", "gnu.tar.gz", false);
     }},
    {"PaxTarSeveralTopEntries",
     {"tar", "truncate", "bzip2"},
     [](const std::string& w, const std::string& r, const std::string& v) {
       return GnuTar(w, r, v, "pax", "pax.tbz", true);
     }},
    {"PaxTarSingleVersion",
     {"tar", "truncate", "bzip2"},
     [](const std::string& w, const std::string& r, const std::string& v) {
       return GnuTar(w, r, v, "pax", "pax.tbz", true);
     },
     true},
    {"InfoZipLinks", {"zip", "unzip"}, InfoZip},
    {"InfoZipFlat", {"zip", "unzip"}, FlatZip},
    {"InfoZipFlatSingleVersion", {"zip", "unzip"}, FlatZip, true},
    {"PythonZip64AndFatFolders", {"python3", "unzip"}, PythonZip},
    {"Jar", {"jar", "unzip"}, Jar},
    {"MacFinderZip", {"python3", "unzip"}, MacZip},
    {"MacFinderZipSingleVersion", {"python3", "unzip"}, MacZip, true},
    {"MacTar", {"python3", "tar"}, MacTar},
    {"MacTarSingleVersion", {"python3", "tar"}, MacTar, true},
    {"FatBackslashZip", {"python3", "unzip"}, FatBackslashZip},
    {"Cp437ZipSavingContent", {"python3", "unzip"}, Cp437Zip, false, true},
    {"Cp437ZipSavingContentSingleVersion", {"python3", "unzip"}, Cp437Zip, true, true},
};

INSTANTIATE_TEST_SUITE_P(Tools, KeltArchiveCorpus, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Tarballs whose top folder is not the id are updated to their next version and removed by
// uninstall --all with everything else; one that is not installed installs with --force in
// the single-version layout, below the id's folder.
TEST_F(KeltCorpus, TarballsAreUpdatedAndRemovedByUninstallAll) {
  const Case cases[] = {kCases[4], kCases[5], kCases[6]};
  std::vector<std::string> v1, v2, files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string ref;
    const std::string id = "tb" + std::to_string(i);
    auto [one, m1] = Publishable(cases[i], id, "1.0.0", &ref);
    auto [two, m2] = Publishable(cases[i], id, "1.1.0", &ref);
    ASSERT_EQ(m1.error + m2.error, "");
    v1.push_back(one);
    v2.push_back(two);
    files.push_back(m1.file);
  }
  site_.Publish(v1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    KeltResult r = Run({"install", "tb" + std::to_string(i)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  site_.Publish(v2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "tb" + std::to_string(i);
    SCOPED_TRACE(id);
    KeltResult r = Run({"update", id});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto [path, version] = Located(id);
    EXPECT_EQ(version, "1.1.0");
    EXPECT_EQ(ReadTestFile(path + "/README"), "1.1.0\n") << path;
  }
  KeltResult r = Run({"uninstall", "--all"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (size_t i = 0; i < std::size(cases); ++i) ExpectGone("tb" + std::to_string(i), files[i]);

  r = Run({"install", "--force", "tb0"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string path = Located("tb0").first;
  EXPECT_EQ(path, Cache() + "/tb0/kit-2.0");
  EXPECT_EQ(ReadTestFile(path + "/README"), "1.1.0\n");
  ASSERT_EQ(Run({"uninstall", "--all"}).status, 0);
  ExpectGone("tb0", files[0]);
}

// An apack package zipped by the Finder: its descriptor is found below the top folder, so its
// postinstall hook runs. Where its top folder goes straight into the cache (single-version,
// named as the id), the metadata beside it is not placed there, since the cache's top is no
// package's; side by side it stays in the version folder as unzip gives it.
TEST_F(KeltCorpus, AnApackPackageMadeOnAMacRunsItsHook) {
  if (!Have("python3") || !Have("unzip")) GTEST_SKIP() << "python3 or unzip is not installed";
  const std::string descriptor =
      R"({"id":"@","path":["bin"],"executable":{"sh:linux.x86_64":{"exe":"hook.sh"}},)"
      R"("function":{"postinstall":{"cmd":"$(sh) ran"}}})";
  std::vector<std::string> entries;
  const std::string work = MakeTempDir("mac");
  WriteTestFile(work + "/mac.py", kMacZip);
  for (const std::string id : {"macapp", "macsingle"}) {
    std::string apack = descriptor;
    apack.replace(apack.find('@'), 1, id);
    const std::string hook = "bin/hook.sh=#!/bin/sh\necho \"$1\" > \"$HOME/" + id + ".hook\"\n";
    ASSERT_EQ(Sh(work, "python3 mac.py " + id + ".zip " + id + " 1.0.0 '" + hook +
                           "' 'apack.json=" + apack + "'"),
              "");
    std::string archive = site_.ArchiveFile(id + ".zip", ReadTestFile(work + "/" + id + ".zip"));
    if (id == "macsingle") archive.insert(1, R"("forceClean":true,)");
    entries.push_back(ArchiveEntry(id, "1.0.0", archive));
  }
  site_.Publish(entries);
  for (const std::string id : {"macapp", "macsingle"}) {
    SCOPED_TRACE(id);
    const bool single = id == "macsingle";
    KeltResult r = Run({"install", id});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadTestFile(TestHome() + "/" + id + ".hook"), "ran\n") << r.out << r.err;
    const std::string folder = Cache() + "/" + id + (single ? "" : "-v1.0.0");
    EXPECT_EQ(Located(id).first, single ? folder : folder + "/" + id);
    EXPECT_EQ(fsys::exists(folder + "/__MACOSX/._" + id), !single);
    EXPECT_TRUE(fsys::exists(folder + (single ? "" : "/" + id) + "/.DS_Store"));
    EXPECT_FALSE(fsys::exists(Cache() + "/__MACOSX"));

    ASSERT_EQ(Run({"install", "--force", id}).status, 0);
    EXPECT_EQ(Located(id).first, single ? folder : folder + "/" + id);
    r = Run({"uninstall", "--force", id, "--skip-running-check"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ExpectGone(id, id + ".zip");
  }
}

// A dir in the archive entry names the archive's own top folder: one that names another is
// refused with both names, and nothing stays.
TEST_F(KeltCorpus, ADirThatIsNotTheTopFolderSaysSo) {
  const Case cases[] = {
      {"zip", {"python3", "unzip"}, MacZip},
      {"tar", {"python3", "tar"}, MacTar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& tool : c.tools)
      if (!Have(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string work = MakeTempDir("work"), ref = MakeTempDir("ref");
    Made made = c.make(work, ref, "1.0.0");
    ASSERT_EQ(made.error, "");
    const std::string id = "dir" + c.name;
    std::string archive =
        site_.ArchiveFile(id + "/" + made.file, ReadTestFile(work + "/" + made.file));
    archive.insert(1, R"("dir":"tool-1.0",)");
    site_.Publish({ArchiveEntry(id, "1.0.0", archive)});
    KeltResult r = Run({"install", id});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err)
                  .find(Cache() + "/tool: illegal file path: the archive's top "
                                  "folder is \"tool\", not \"tool-1.0\" as its dir "
                                  "names it"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_FALSE(fsys::exists(Cache() + "/tool"));
    EXPECT_FALSE(fsys::exists(Cache() + "/tool-1.0"));
    ExpectGone(id, made.file);
  }
}

}  // namespace
}  // namespace kelt::testing
