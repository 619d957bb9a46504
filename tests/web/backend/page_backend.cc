// The real web application with scripted services, for the installer page's browser tests.
//
// Prints {"port":N} once listening on 127.0.0.1 (on the port given as its one argument, else a
// free one: a test restarts the service on the page's port that way). Reads one JSON command per
// line on standard input and answers each with {"ack":seq}:
//   {"seq":1,"cmd":"answer","op":"List","data":[...],"error":"text","then":false}
//       sets the operation's answer; with "then" it is queued after the ones set before,
//       each used once, and the last one stays
//   {"seq":2,"cmd":"push","client":"","type":"install_progress","data":{...}}
//       sends a websocket message (an empty client id reaches every page)
//   {"seq":3,"cmd":"quit"}
// Every service call is written as {"call":"Op","args":...}.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "base/json.h"
#include "kelt_web_server/app/app.h"
#include "kelt_web_server/http/server.h"

namespace ws = kelt::kelt_web_server;
namespace md = kelt::kelt_core::metadata;
namespace json = kelt::json;
using kelt::Error;

namespace {

// Guards standard output, which the command loop and the service calls write from different
// threads; without it their lines could mix.
std::mutex out_mu;

// The flush matters because a test reads this through a pipe and waits for single lines; buffered
// output would leave it waiting for the port or an ack.
void Emit(const json::Value& v) {
  std::lock_guard lk(out_mu);
  std::cout << json::Dump(v) << "\n" << std::flush;
}

// Starts from an empty object, so an empty list gives {} and not null. A repeated key keeps its
// last value.
json::Value Obj(std::initializer_list<std::pair<const std::string, json::Value>> kv) {
  json::Value o = json::Value::object();
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

// Both parts are optional and independent. Null data with an empty error stands for success with a
// default result, and data that converts is returned even when an error is set too.
struct Answer {
  json::Value data;
  std::string error;
};

// Keeps one queue of answers per operation name. The command loop fills it while service calls
// drain it on other threads, so access to the map goes through mu_.
class Script {
 public:
  // Replaces the operation's answers, or adds one after them with `append`.
  void Set(const std::string& op, Answer a, bool append) {
    std::lock_guard lk(mu_);
    auto& q = answers_[op];
    // After A and then an appended B, the calls get A, B, B and so on. An answer that has been
    // used but is still the last in its queue is given once more before an appended one takes
    // over.
    if (!append) q.clear();
    q.push_back(std::move(a));
  }

  // The next answer of `op` converted to T; an answer that does not convert is an error.
  template <class T>
  std::pair<T, Error> Take(const std::string& op, json::Value args) {
    // The call is written before its answer is looked up, so a test sees it even when nothing was
    // scripted or the data does not convert. Emit has released its lock by the time Next takes
    // mu_.
    Emit(Obj({{"call", json::Value(op)}, {"args", std::move(args)}}));
    Answer a = Next(op);
    T out{};
    // Raw JSON is passed on as it is, null included. For other types null skips the conversion and
    // leaves the default value, such as an empty list.
    if constexpr (std::is_same_v<T, json::Value>) {
      out = a.data;
    } else if (!a.data.is_null()) {
      // A failed conversion returns at once, so its error takes the place of the scripted one.
      if (Error e = json::FromValue(a.data, out)) return {out, e};
    }
    return {out, a.error.empty() ? Error() : Error::New(a.error)};
  }

  // Asks for raw JSON so that no conversion can fail: only the scripted error counts, and data is
  // ignored.
  Error TakeError(const std::string& op, json::Value args) {
    return Take<json::Value>(op, std::move(args)).second;
  }

 private:
  Answer Next(const std::string& op) {
    std::lock_guard lk(mu_);
    auto& q = answers_[op];
    // An operation without a script succeeds with a default result, so a test needs to script only
    // what it cares about.
    if (q.empty()) return {};
    Answer a = q.front();
    // The front answer leaves only when another waits behind it; this is what makes the last one
    // stay.
    if (q.size() > 1) q.pop_front();
    return a;
  }

  std::mutex mu_;
  std::map<std::string, std::deque<Answer>> answers_;
};

json::Value Args(std::initializer_list<std::pair<const std::string, json::Value>> kv) {
  return Obj(kv);
}

// The name passed to Take or TakeError is both the "op" a test scripts and the "call" it reads
// back, so renaming one here breaks the tests that use it.
struct Installer : ws::service::InstallServiceAPI {
  explicit Installer(Script& s) : s(s) {}
  // Refers to the Script in main, so all instances draw from the same queues.
  Script& s;
  using Pkgs = std::vector<ws::presenter::Pkg>;
  using EPkgs = std::vector<ws::entities::Pkg>;

  std::pair<Pkgs, Error> List() override { return s.Take<Pkgs>("List", {}); }
  std::pair<std::vector<ws::presenter::ZeSDK>, Error> ListZeSDK() override {
    return s.Take<std::vector<ws::presenter::ZeSDK>>("ListZeSDK", {});
  }
  std::pair<Pkgs, Error> ListRecipe(const std::string& f) override {
    // The file name is part of the operation name, so recipes can be scripted apart: for "a.json"
    // the op is "ListRecipe:a.json".
    return s.Take<Pkgs>("ListRecipe:" + f, Args({{"recipeFile", json::Value(f)}}));
  }
  std::pair<std::vector<md::UpdatePkg>, Error> FetchUpdates() override {
    return s.Take<std::vector<md::UpdatePkg>>("FetchUpdates", {});
  }
  // Returns the scripted error without doing any work or sending progress; a test supplies
  // progress itself with push commands.
  Error Op(const char* name, const std::string& c, const std::string& o, const EPkgs& p) {
    return s.TakeError(name, Args({{"client", json::Value(c)},
                                   {"operation", json::Value(o)},
                                   {"pkgs", json::ToValue(p)}}));
  }
  Error Update(const std::string& c, const std::string& o, const EPkgs& p) override {
    return Op("Update", c, o, p);
  }
  Error Install(const std::string& c, const std::string& o, const EPkgs& p) override {
    return Op("Install", c, o, p);
  }
  Error Uninstall(const std::string& c, const std::string& o, const EPkgs& p) override {
    return Op("Uninstall", c, o, p);
  }
  std::pair<std::string, Error> ZendrelInstallerUpdates(const std::string& r) override {
    return s.Take<std::string>("ZendrelInstallerUpdates", Args({{"resource", json::Value(r)}}));
  }
  std::pair<std::vector<ws::presenter::RecipeItem>, Error> FetchTechnologies() override {
    return s.Take<std::vector<ws::presenter::RecipeItem>>("FetchTechnologies", {});
  }
  // Its answer: {"packages": [...], "wanted": [{"id", "version"}...]}.
  std::pair<ws::service::ImportedRecipe, Error> ImportRecipe(const std::string& c) override {
    // Taken as raw JSON because one answer carries two lists, which are decoded one by one below.
    // A missing key leaves its list empty.
    auto [v, err] = s.Take<json::Value>("ImportRecipe", Args({{"content", json::Value(c)}}));
    ws::service::ImportedRecipe out;
    // A script whose answer does not decode gets that failure back, as Take gives it.
    if (v.is_object()) {
      if (auto it = v.find("packages"); it != v.end())
        if (Error e = json::FromValue(*it, out.packages)) return {out, e};
      if (auto it = v.find("wanted"); it != v.end())
        if (Error e = json::FromValue(*it, out.wanted)) return {out, e};
    }
    return {out, err};
  }
  std::pair<std::string, Error> ExportRecipe(const std::vector<md::RecipePackage>& r) override {
    return s.Take<std::string>("ExportRecipe", Args({{"refs", json::ToValue(r)}}));
  }
  std::pair<Pkgs, Error> Locate(const std::string& id) override {
    return s.Take<Pkgs>("Locate", Args({{"id", json::Value(id)}}));
  }
  std::pair<std::vector<ws::presenter::ZeSDK>, Error> LocateZeSDK() override {
    return s.Take<std::vector<ws::presenter::ZeSDK>>("LocateZeSDK", {});
  }
  Error SyncTool(const md::LocalPackage& p) override {
    return s.TakeError("SyncTool", Args({{"pkg", json::ToValue(p)}}));
  }
  Error Cancel(const std::string& o) override {
    return s.TakeError("Cancel", Args({{"operation", json::Value(o)}}));
  }
  Error Launch(const std::string& l, const std::string& p) override {
    return s.TakeError("Launch",
                       Args({{"launchId", json::Value(l)}, {"packageId", json::Value(p)}}));
  }
  std::pair<std::vector<md::RunningPackage>, Error> Running(const EPkgs& p) override {
    return s.Take<std::vector<md::RunningPackage>>("Running", Args({{"pkgs", json::ToValue(p)}}));
  }
  Error StopRunning(const EPkgs& p) override {
    return s.TakeError("StopRunning", Args({{"pkgs", json::ToValue(p)}}));
  }
  std::tuple<std::string, std::string, Error> ExportLogsDownload() override {
    // Bytes and name travel as two strings in one object; a missing one becomes empty.
    auto [v, err] = s.Take<json::Value>("ExportLogsDownload", {});
    std::string bytes, name;
    if (v.is_object()) {
      bytes = v.value("bytes", "");
      name = v.value("name", "");
    }
    return {bytes, name, err};
  }
};

struct Distraction : ws::service::DistractionServiceAPI {
  explicit Distraction(Script& s) : s(s) {}
  Script& s;
  std::pair<std::vector<ws::presenter::Distraction>, Error> FetchDistractions() override {
    return s.Take<std::vector<ws::presenter::Distraction>>("FetchDistractions", {});
  }
};

struct Auth : ws::service::AuthServiceAPI {
  explicit Auth(Script& s) : s(s) {}
  Script& s;
  std::pair<ws::presenter::AuthStatusResponse, Error> CheckAuthStatus() override {
    return s.Take<ws::presenter::AuthStatusResponse>("CheckAuthStatus", {});
  }
  std::pair<ws::presenter::DeviceCodeResponse, Error> FetchDeviceCode() override {
    return s.Take<ws::presenter::DeviceCodeResponse>("FetchDeviceCode", {});
  }
  Error Logout() override { return s.TakeError("Logout", {}); }
};

}  // namespace

int main(int argc, char** argv) {
  // Port 0 asks for a free port. An argument that is not a number also gives 0, since atoi reports
  // no error.
  int want_port = argc > 1 ? std::atoi(argv[1]) : 0;
  // Declared before the services and the app because their factories capture it by reference;
  // locals are destroyed in reverse order, so it outlives both.
  Script script;
  ws::app::Services services;
  // The send function is ignored here and for auth, so these services never message a page
  // themselves.
  services.install = [&](ws::hub::SendFn) { return std::make_shared<Installer>(script); };
  services.distraction = [&] { return std::make_shared<Distraction>(script); };
  services.auth = [&](ws::hub::SendFn) { return std::make_shared<Auth>(script); };

  auto [fd, port, err] = ws::http::Listen("127.0.0.1", want_port);
  if (err) {
    std::cerr << "page_backend: " << err.Message() << "\n";
    return 1;
  }
  ws::app::App app(port, services);
  // The thread uses app by reference and must be joined before app goes away. The capture is
  // spelled fd = fd because a structured binding could not be captured by its plain name before
  // C++20.
  std::thread server([&app, fd = fd] {
    if (Error e = app.Serve(fd)) std::cerr << "page_backend: serving: " << e.Message() << "\n";
  });
  // Written after Listen has succeeded, with the port it returned, so a client may connect as soon
  // as it reads this line.
  Emit(Obj({{"port", json::Value(port)}}));

  std::string line;
  while (std::getline(std::cin, line)) {
    json::Value cmd;
    // An unreadable line gets no ack, only a note on standard error, which keeps standard output
    // pure JSON.
    if (Error e = json::Parse(line, cmd); e || !cmd.is_object()) {
      std::cerr << "page_backend: unreadable command: " << line << "\n";
      continue;
    }
    // A missing key or a value of another type reads as an empty string.
    auto text = [&cmd](const char* key) {
      auto it = cmd.find(key);
      return it != cmd.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A missing key reads as null, so a command without "seq" is acknowledged with null.
    auto value = [&cmd](const char* key) {
      auto it = cmd.find(key);
      return it != cmd.end() ? *it : json::Value();
    };
    const std::string what = text("cmd");
    if (what == "answer") {
      // The type is tested before get<bool>, so an absent or non-boolean "then" simply replaces
      // the old answers.
      script.Set(text("op"), Answer{value("data"), text("error")},
                 value("then").is_boolean() && value("then").get<bool>());
    } else if (what == "push") {
      app.Hub().SendMessageToClient(text("client"),
                                    ws::hub::NewMessage(text("type"), value("data")));
    }
    // Sent after the command has been carried out: once a test reads the ack, the new answer is in
    // place. Unknown commands are acknowledged too, and quit before the shutdown begins.
    Emit(Obj({{"ack", value("seq")}}));
    if (what == "quit") break;
  }
  // Shutdown has to precede join, because the thread ends only when Serve returns. The end of
  // input leads here as well, so closing standard input stops the service just as quit does.
  app.Shutdown();
  server.join();
  return 0;
}
