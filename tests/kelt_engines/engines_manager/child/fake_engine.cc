// A fake external engine for the engine tests. Arguments: the engine folder, the function
// name, then the function's arguments. Every call is appended to <folder>/calls.log:
//   CALL <function>
//   ARG <argument>            one line per argument
//   TOKEN <value>|unset       the KELT_CONAN_AUTH_TOKEN variable
// What the call does comes from <folder>/script/<function>, one command a line:
//   out TEXT / err TEXT       TEXT and "\n" to standard output / standard error
//   big N                     N bytes "x" and "\n" to standard output
//   sleep MS                  sleep (SIGINT ends the program as usual)
//   exit N                    exit with status N
// Without a script the call prints "[]".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string dir = argv[1];
  const std::string fn = argv[2];
  {
    std::ofstream log(dir + "/calls.log", std::ios::app);
    log << "CALL " << fn << "\n";
    for (int i = 3; i < argc; ++i) log << "ARG " << argv[i] << "\n";
    const char* token = std::getenv("KELT_CONAN_AUTH_TOKEN");
    log << "TOKEN " << (token ? token : "unset") << "\n";
  }
  std::ifstream script(dir + "/script/" + fn);
  if (!script) {
    std::fputs("[]\n", stdout);
    return 0;
  }
  std::string line;
  while (std::getline(script, line)) {
    const std::string cmd = line.substr(0, line.find(' '));
    const std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "out") {
      std::fputs((arg + "\n").c_str(), stdout);
      std::fflush(stdout);
    } else if (cmd == "err") {
      std::fputs((arg + "\n").c_str(), stderr);
      std::fflush(stderr);
    } else if (cmd == "big") {
      std::string text(std::strtoull(arg.c_str(), nullptr, 10), 'x');
      text += "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    } else if (cmd == "exit") {
      return std::atoi(arg.c_str());
    }
  }
  return 0;
}
