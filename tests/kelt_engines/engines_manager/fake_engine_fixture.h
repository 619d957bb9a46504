// An external engine folder whose descriptor's functions all run the fake engine program.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engines_fixture.h"
#include "kelt_libs/apack/apack.h"
#include "kelt_libs/apack/descriptor.h"

namespace kelt::kelt_engines::engines_manager::testing {

using kelt_engines::testing::ZipEntry;

// These names serve as descriptor keys, as the program's function argument and as script file
// names, so they must be the same in all three places.
inline const std::vector<std::string>& EngineFunctions() {
  static const std::vector<std::string> fns = {
      "remotelist", "list",    "dependencies", "install",      "uninstall",
      "download",   "version", "initialize",   "remote-login", "remote-clear-auth"};
  return fns;
}

// The descriptor: every function passes every argument the adapter may set.
inline std::string EngineDescriptor(const std::vector<std::string>& functions = EngineFunctions()) {
  // Flag and value stand together in one bracket, which lets Arg read a value as the argument
  // right after its flag.
  const std::string args =
      " [--id ${id}] [--ref ${ref}] [--conf ${conf}] [--remotes ${remotes}] [--update ${update}]"
      " [--allpkgs ${allpkgs}] [--user ${user}] [--silent ${silent}] [--metadata ${metadata}]"
      " [--showprogress ${showprogress}] [--osarch ${osarch}] [--jobs ${jobs}]"
      " ${--remoteFiles array:remoteFiles} ${--compiler array:compiler}";
  std::string fns;
  for (const auto& f : functions) {
    if (!fns.empty()) fns += ",";
    // The name goes in twice: as the key the adapter calls, and as the argument by which the
    // program finds its script. For "list" this gives "list":{"cmd":"$(fake) ${apack.directory}
    // list ..."}; the directory comes first because the program expects it there.
    fns += "\"" + f + "\":{\"cmd\":\"$(fake) ${apack.directory} " + f + args + "\"}";
  }
  return R"({"id":"fake-engine","path":["bin"],"executable":{"fake:linux.x86_64":{"exe":"fake"}},)"
         R"("function":{)" +
         fns + "}}";
}

// The files of an engine folder: descriptor, launcher script and function scripts.
inline std::vector<ZipEntry> EngineFiles(const std::string& name,
                                         const std::map<std::string, std::string>& scripts) {
  // The descriptor's file name differs by engine and comes from this table; at() throws for a name
  // that is not in it.
  const auto& row = kelt_libs::apack::installerEnginesMap.at(name);
  // The launcher uses exec, so the engine takes over the shell's process and a signal sent to it
  // reaches the engine. "$@" keeps arguments with blanks whole. Its mode is 0755 because it is
  // started as a program.
  std::vector<ZipEntry> files = {
      {row.apackFilename, EngineDescriptor()},
      {"bin/fake", std::string("#!/bin/sh\nexec '") + FAKE_ENGINE + "' \"$@\"\n", 0755},
  };
  // A function without an entry here gets no script file, and the program then answers "[]".
  for (const auto& [fn, text] : scripts) files.push_back({"script/" + fn, text});
  return files;
}

// Writes the files into `dir` with their modes, as an install would leave them.
inline void WriteEngineFolder(const std::string& dir, const std::vector<ZipEntry>& files) {
  for (const auto& f : files) {
    kelt::testing::WriteTestFile(dir + "/" + f.name, f.data);
    // Set after writing, as the file must exist first; without the execute bit bin/fake could not
    // be started.
    std::filesystem::permissions(dir + "/" + f.name, static_cast<std::filesystem::perms>(f.mode));
  }
}

class FakeEngineTest : public kelt_engines::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    for (const auto& [name, row] : kelt_libs::apack::installerEnginesMap) {
      // Descriptors loaded by an earlier test of this process must not be used for this test's
      // folder.
      kelt_libs::apack::ForgetEngineApack(name);
    }
  }
  std::string EngineDir(const std::string& name) { return KeltDir() + "/engines/" + name; }
  // Writes the engine folder directly, as an install would leave it.
  void WriteEngine(const std::string& name, const std::map<std::string, std::string>& scripts) {
    WriteEngineFolder(EngineDir(name), EngineFiles(name, scripts));
    // Comes after the files are written, so that the next use loads the new descriptor.
    kelt_libs::apack::ForgetEngineApack(name);
  }
  // Changes one function of an engine already in place. The program opens its script on each run,
  // so the next call follows the new text.
  void Script(const std::string& name, const std::string& fn, const std::string& text) {
    kelt::testing::WriteTestFile(EngineDir(name) + "/script/" + fn, text);
  }
  // One run of the engine program; token is "unset" when the variable was missing from its
  // environment.
  struct Call {
    std::string fn;
    std::vector<std::string> args;
    std::string token;
  };
  // Gives the runs in the order they were logged, and an empty list if there is no log. The log is
  // part of the engine folder, so after a replaced install it holds the new folder's runs.
  std::vector<Call> Calls(const std::string& name) {
    std::vector<Call> calls;
    const std::string file = EngineDir(name) + "/calls.log";
    if (!std::filesystem::exists(file)) return calls;
    std::string text = kelt::testing::ReadTestFile(file);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // Without a final newline nl is npos; the length is then still larger than the rest, so
      // substr takes all of it.
      std::string line = text.substr(pos, nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      if (line.rfind("CALL ", 0) == 0) calls.push_back({line.substr(5), {}, ""});
      // back() needs an entry, which holds because the program writes its CALL line before any ARG
      // or TOKEN line.
      if (line.rfind("ARG ", 0) == 0) calls.back().args.push_back(line.substr(4));
      if (line.rfind("TOKEN ", 0) == 0) calls.back().token = line.substr(6);
    }
    return calls;
  }
  // The value after `flag` in the call's arguments, "<absent>" without one.
  static std::string Arg(const Call& c, const std::string& flag) {
    // The bound i + 1 keeps the read inside the list: a flag that is the last argument, or an
    // empty list, gives "<absent>".
    for (size_t i = 0; i + 1 < c.args.size(); ++i)
      if (c.args[i] == flag) return c.args[i + 1];
    return "<absent>";
  }
};

}  // namespace kelt::kelt_engines::engines_manager::testing
