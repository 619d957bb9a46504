#include "kelt_web_server/app/app.h"

#include <chrono>
#include <thread>

#include "kelt_web_server/embedded/embedded.h"
#include "kelt_web_server/http/mime.h"
#include "kelt_web_server/http/multipart.h"
#include "kelt_web_server/http/stdlog.h"
#include "kelt_web_server/presenter/convert.h"
#include "kelt_web_server/presenter/presenter.h"

namespace kelt::kelt_web_server::app {

using http::Request;
using http::Response;
using http::StdLog;
namespace md = kelt_core::metadata;

App::App(int port, const Services& services, http::ServerOptions options)
    : port_(port), gate_(port) {
  server_ = std::make_unique<http::Server>(
      [this](Request& req, Response& res) { Handle(req, res); }, options);
  // What a closed websocket held was freed on an io thread: the server hands it back.
  hub_ = hub::Service::New(server_->Io(), [server = server_.get()] { server->TrimWhenIdleSoon(); });
  install_ = services.install(hub_->Sender());
  distraction_ = services.distraction();
  auth_ = services.auth(hub_->Sender());
  InstallRouter();
  DistractionRouter();
  AuthRouter();
}

App::~App() {
  Shutdown();
  hub_->CloseAll();
  // The services (and their background operations) go before the server's io threads.
  install_.reset();
  auth_.reset();
  distraction_.reset();
  server_.reset();
}

Error App::Serve(int listen_fd) { return server_->Serve(listen_fd); }
void App::Shutdown() { server_->Shutdown(); }

// --- stages 5 and 6: the page -----------------------------------------------------------

void App::EmbeddedFiles(const Request& req, Response& res) const {
  if (req.method != "GET" && req.method != "HEAD") return;
  std::string p = "public" + req.path;
  while (p.size() > 6 && p.back() == '/') p.pop_back();
  const embedded::File* f = nullptr;
  if (embedded::IsDir(p)) {
    f = embedded::Find(p + "/index.html");
    if (!f) {
      res.Plain(403);
      return;
    }
  } else {
    f = embedded::Find(p);
  }
  if (!f) {
    res.status = 404;
    return;
  }
  res.status = 200;
  res.SetHeader("Content-Type", http::ContentTypeFor(f->path));
  res.body.assign(f->data);
  res.ended = true;
}

void App::PageFallback(const Request& req, Response& res) const {
  const std::string& p = req.path;
  if (p == "/" || p == "/index.html" || p == "/favicon.ico" || p == "/robots.txt" ||
      http::EqualFold(p, "/ws") || http::HasPrefixFold(p, "/ws/") || http::EqualFold(p, "/api") ||
      http::HasPrefixFold(p, "/api/"))
    return;
  const embedded::File* f = embedded::Find("public/index.html");
  if (!f) {
    res.Plain(404);
    return;
  }
  // The status stays as the file stage left it: 404 for a page path, 200 otherwise.
  res.SetHeader("Content-Type", "text/html");
  res.body.assign(f->data);
  res.ended = true;
}

void App::Handle(Request& req, Response& res) {
  if (!gate_.Admits(req)) {
    res.Plain(403);
    return;
  }
  // Upgrade guard on "/ws" and every path below it.
  const bool ws_path = http::EqualFold(req.path, "/ws") || http::HasPrefixFold(req.path, "/ws/");
  if (ws_path && !req.IsUpgrade()) {
    res.Plain(426);
    return;
  }
  if (ws_path && req.method == "GET") {
    http::Router ws;
    ws.Get("/ws/:id", [](Request&, Response&) {});
    auto found = ws.Find("GET", req.path);
    if (found.match == http::Router::Match::kFound) {
      std::string id = found.params["id"];
      auto hub = hub_;
      res.upgrade = [hub, id](boost::asio::ip::tcp::socket s, boost::beast::flat_buffer b,
                              http::BeastRequest r) {
        hub->RegisterConnection(std::move(s), std::move(b), std::move(r), id);
      };
      res.ended = true;
      return;
    }
  }
  EmbeddedFiles(req, res);
  if (res.ended) return;
  PageFallback(req, res);
  if (res.ended) return;
  router_.Dispatch(req, res);
}

// --- routes -----------------------------------------------------------------------------

namespace {

void Reply(Response& res, int status, presenter::Envelope&& env) {
  res.headers.clear();
  res.Json(status, std::move(env).Json());
}

std::string MediaType(std::string_view content_type) {
  std::string_view m = content_type.substr(0, content_type.find(';'));
  while (!m.empty() && m.back() == ' ') m.remove_suffix(1);
  while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
  return http::Lower(m);
}

// Reads a JSON body into `out`; answers 400 (or 415 for another content type) and returns
// false when it cannot.
template <class T>
bool ReadBody(const Request& req, Response& res, T& out) {
  if (MediaType(req.Header("Content-Type")) != "application/json") {
    Reply(res, 415,
          presenter::PkgErrorResponse(
              Error::New("request body must be sent with Content-Type: application/json")));
    return false;
  }
  if (Error e = json::Unmarshal(req.Body(), out)) {
    Reply(res, 400, presenter::PkgErrorResponse(e));
    return false;
  }
  return true;
}

std::string HeaderSafe(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

// Bytes that may not stand in a Location header are percent-encoded.
std::string LocationSafe(const std::string& url) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Answers 200 with `body` as a download named `name`.
void Attachment(Response& res, const std::string& name, const char* type, std::string body) {
  res.headers.clear();
  res.status = 200;
  res.SetHeader("Content-Disposition", "attachment; filename=" + HeaderSafe(name));
  res.SetHeader("Content-Type", type);
  res.body = std::move(body);
  res.ended = true;
}

// Answers a service's result: 200 with its reply, or 500 with the reply of its error.
template <class T>
void Answer(Response& res, const std::pair<T, Error>& result, presenter::Envelope (*ok)(const T&),
            presenter::Envelope (*fail)(const Error&) = presenter::PkgErrorResponse) {
  if (result.second) return Reply(res, 500, fail(result.second));
  Reply(res, 200, ok(result.first));
}

// One row of a route table; `Ctx` is what the handlers of the table reach (their service, and
// for the install routes the hub as well).
template <class Ctx>
struct Route {
  const char* method;
  const char* path;
  void (*handler)(Ctx&, Request&, Response&);
};

// Every handler keeps a share of `ctx`: a request still running keeps what it uses.
template <class Ctx, size_t N>
void AddRoutes(http::Router& router, std::shared_ptr<Ctx> ctx, const Route<Ctx> (&routes)[N]) {
  for (const Route<Ctx>& r : routes)
    router.Add(r.method, r.path,
               [ctx, fn = r.handler](Request& req, Response& res) { fn(*ctx, req, res); });
}

// --- install routes ---------------------------------------------------------------------

struct InstallRoutes {
  std::shared_ptr<service::InstallServiceAPI> svc;
  std::shared_ptr<hub::Service> hub;
};

void GetList(InstallRoutes& c, Request&, Response& res) {
  service::ListReply reply = c.svc->AnswerList();
  res.headers.clear();
  res.Json(reply.status, std::move(reply.body));
  res.shared_body = std::move(reply.shared_body);
  res.hold = std::move(reply.hold);
}

void GetListZeSDK(InstallRoutes& c, Request&, Response& res) {
  Answer(res, c.svc->ListZeSDK(), presenter::ListZeSDKSuccessResponse);
}

void GetListRecipe(InstallRoutes& c, Request& req, Response& res) {
  Answer(res, c.svc->ListRecipe(req.Query("recipeFile")), presenter::ListSuccessResponse);
}

void GetUpdates(InstallRoutes& c, Request&, Response& res) {
  Answer(res, c.svc->FetchUpdates(), presenter::UpdateSuccessResponse);
}

// An operation the service would not take: 409 when it conflicts with another (its id was
// used, or a package of it is being installed: then "data" names the operation installing
// it, which the page may follow instead), else 500.
void RefuseOperation(InstallRoutes& c, const std::vector<entities::Pkg>& pkgs, const Error& err,
                     Response& res) {
  presenter::Envelope env = presenter::PkgErrorResponse(err);
  if (err.Is(service::ErrAlreadyInstalling())) {
    for (const auto& p : pkgs) {
      std::string running = c.svc->InstallingOperation(p.Id);
      if (running.empty()) continue;
      env.Data = json::Value{{"operationId", running}, {"packageId", p.Id}};
      break;
    }
    return Reply(res, 409, std::move(env));
  }
  Reply(res, err.Is(service::ErrOperationIdUsed()) ? 409 : 500, std::move(env));
}

using OperationFn = Error (service::InstallServiceAPI::*)(const std::string&, const std::string&,
                                                          const std::vector<entities::Pkg>&);

// Install, uninstall or update: accepted at once, run by the service in a task of its own.
template <OperationFn fn>
void PostOperation(InstallRoutes& c, Request& req, Response& res) {
  std::vector<entities::Pkg> pkgs;
  if (!ReadBody(req, res, pkgs)) return;
  const std::string& client = req.params["clientid"];
  const std::string& operation = req.params["operationid"];
  if (Error err = ((*c.svc).*fn)(client, operation, pkgs))
    return RefuseOperation(c, pkgs, err, res);
  // From this answer on every page can ask for the operation, even before its task has
  // sent the start record, and show what it works on.
  const presenter::Progress accepted = presenter::StartedRecord(operation, hub::NowMillis());
  json::Value packages = json::Value::array();
  for (const auto& p : pkgs)
    packages.push_back(json::Value{{"id", p.Id}, {"version", p.Version}, {"label", p.Label}});
  c.hub->KeepIfAbsent(client, hub::NewMessage(hub::kInstallProgress, json::ToValue(accepted)),
                      std::move(packages));
  Reply(res, 200, presenter::InstallSuccessResponse());
}

// What a reloaded or reconnected page missed: the kept records of every operation, each as
// the message that carried it, with the packages it was posted with. Every page of the owner
// receives every operation's records, so the client id no longer narrows them.
void GetOperations(InstallRoutes& c, Request&, Response& res) {
  presenter::Envelope env;
  env.Data = json::Value::array();
  for (auto& k : c.hub->Operations()) {
    json::Value m = hub::MessageJson(k.msg);
    if (!k.packages.is_null()) m["packages"] = std::move(k.packages);
    env.Data.push_back(std::move(m));
  }
  env.Status = true;
  Reply(res, 200, std::move(env));
}

void GetInstallerUpdates(InstallRoutes& c, Request& req, Response& res) {
  auto [url, err] = c.svc->ZendrelInstallerUpdates(req.params["resource"]);
  if (err) {
    res.headers.clear();
    return res.Plain(404);
  }
  if (!req.rawQuery.empty()) url += "?" + req.rawQuery;
  StdLog("Redirecting to Zendrel Installer updates:", url);
  res.headers.clear();
  res.status = 302;
  res.body.clear();
  res.SetHeader("Location", LocationSafe(url));
  res.ended = true;
}

void GetTechnologies(InstallRoutes& c, Request&, Response& res) {
  Answer(res, c.svc->FetchTechnologies(), presenter::RecipeItemsSuccessResponse,
         presenter::RecipeItemErrorResponse);
}

void PostImportRecipe(InstallRoutes& c, Request& req, Response& res) {
  auto [parts, perr] = http::ParseMultipart(req.Header("Content-Type"), req.Body());
  if (perr) return Reply(res, 400, presenter::PkgErrorResponse(perr));
  auto [file, ferr] = http::FormFile(parts, "file");
  if (ferr) return Reply(res, 400, presenter::PkgErrorResponse(ferr));
  auto [imported, err] = c.svc->ImportRecipe(file->data);
  if (err) return Reply(res, 500, presenter::PkgErrorResponse(err));
  Reply(res, 200, presenter::ImportRecipeSuccessResponse(imported.packages, imported.wanted));
}

void PostExportRecipe(InstallRoutes& c, Request& req, Response& res) {
  std::vector<md::RecipePackage> refs;
  if (!ReadBody(req, res, refs)) return;
  auto [toml, err] = c.svc->ExportRecipe(refs);
  if (err) return Reply(res, 500, presenter::PkgErrorResponse(err));
  Attachment(res, "recipe.toml", "application/toml", std::move(toml));
}

void GetLocate(InstallRoutes& c, Request& req, Response& res) {
  Answer(res, c.svc->Locate(req.params["id"]), presenter::ListSuccessResponse);
}

void GetLocateZeSDK(InstallRoutes& c, Request&, Response& res) {
  Answer(res, c.svc->LocateZeSDK(), presenter::ListZeSDKSuccessResponse);
}

void PostSync(InstallRoutes& c, Request& req, Response& res) {
  md::LocalPackage pkg;
  if (!ReadBody(req, res, pkg)) return;
  if (Error err = c.svc->SyncTool(pkg)) return Reply(res, 500, presenter::PkgErrorResponse(err));
  Reply(res, 200, presenter::SyncSuccessResponse());
}

void PostCancel(InstallRoutes& c, Request& req, Response& res) {
  if (Error err = c.svc->Cancel(req.params["operationid"]))
    return Reply(res, 500, presenter::PkgErrorResponse(err));
  Reply(res, 200, presenter::CancelSuccessResponse());
}

void PostLaunch(InstallRoutes& c, Request& req, Response& res) {
  presenter::Launchable l;
  if (!ReadBody(req, res, l)) return;
  if (Error err = c.svc->Launch(l.LaunchId, l.PackageId))
    return Reply(res, 500, presenter::PkgErrorResponse(err));
  Reply(res, 200, presenter::LaunchSuccessResponse());
}

// A failed look-up still answers 200, with what was found and the error beside it.
void PostRunning(InstallRoutes& c, Request& req, Response& res) {
  std::vector<entities::Pkg> pkgs;
  if (!ReadBody(req, res, pkgs)) return;
  auto [list, err] = c.svc->Running(pkgs);
  Reply(res, 200, presenter::RunningResponse(list, err));
}

void PostStopRunning(InstallRoutes& c, Request& req, Response& res) {
  std::vector<entities::Pkg> pkgs;
  if (!ReadBody(req, res, pkgs)) return;
  if (Error err = c.svc->StopRunning(pkgs))
    return Reply(res, 500, presenter::PkgErrorResponse(err));
  Reply(res, 200, presenter::StopRunningSuccessResponse());
}

void GetLogsExport(InstallRoutes& c, Request&, Response& res) {
  auto [bytes, name, err] = c.svc->ExportLogsDownload();
  if (err) return Reply(res, 500, presenter::PkgErrorResponse(err));
  if (name.empty()) name = "kelt_logs.zip";
  Attachment(res, name, "application/zip", std::move(bytes));
}

// In this order: the first route that matches a path answers it.
const Route<InstallRoutes> kInstallRoutes[] = {
    {"GET", "/api/list", GetList},
    {"GET", "/api/listzesdk", GetListZeSDK},
    {"GET", "/api/listrecipe", GetListRecipe},
    {"GET", "/api/update", GetUpdates},
    {"GET", "/api/operations/:clientid", GetOperations},
    {"POST", "/api/update/:clientid/:operationid",
     PostOperation<&service::InstallServiceAPI::Update>},
    {"GET", "/api/zendrelinstaller/updates/:resource", GetInstallerUpdates},
    {"GET", "/api/technologies", GetTechnologies},
    {"POST", "/api/importrecipe", PostImportRecipe},
    {"POST", "/api/exportrecipe", PostExportRecipe},
    {"POST", "/api/install/:clientid/:operationid",
     PostOperation<&service::InstallServiceAPI::Install>},
    {"POST", "/api/uninstall/:clientid/:operationid",
     PostOperation<&service::InstallServiceAPI::Uninstall>},
    {"GET", "/api/locate", GetLocate},
    {"GET", "/api/locate/:id", GetLocate},
    {"GET", "/api/locatezesdk", GetLocateZeSDK},
    {"POST", "/api/sync", PostSync},
    {"POST", "/api/cancel/:operationid", PostCancel},
    {"POST", "/api/launch", PostLaunch},
    {"POST", "/api/running", PostRunning},
    {"POST", "/api/running/stop", PostStopRunning},
    {"GET", "/api/logs/export", GetLogsExport},
};

// --- distraction routes -----------------------------------------------------------------

void GetDistractions(service::DistractionServiceAPI& svc, Request&, Response& res) {
  Answer(res, svc.FetchDistractions(), presenter::DistractionsSuccessResponse,
         presenter::DistractionErrorResponse);
}

const Route<service::DistractionServiceAPI> kDistractionRoutes[] = {
    {"GET", "/api/distractions", GetDistractions},
};

// --- sign-in routes ---------------------------------------------------------------------

// A sign-in failure is also logged, after `failed`.
template <class T>
void AnswerSignIn(Response& res, const std::pair<T, Error>& result,
                  presenter::Envelope (*ok)(const T&), const char* failed) {
  if (result.second) StdLog(failed, result.second);
  Answer(res, result, ok, presenter::AuthErrorResponse);
}

void GetAuthorizeUrl(service::AuthServiceAPI& svc, Request&, Response& res) {
  AnswerSignIn(res, svc.FetchDeviceCode(), presenter::AuthSuccessResponse,
               "Error fetching device code:");
}

void GetAuthStatus(service::AuthServiceAPI& svc, Request&, Response& res) {
  AnswerSignIn(res, svc.CheckAuthStatus(), presenter::AuthStatusSuccessResponse,
               "Error checking auth status:");
}

void PostLogout(service::AuthServiceAPI& svc, Request&, Response& res) {
  if (Error err = svc.Logout()) {
    StdLog("Error logging out:", err);
    return Reply(res, 500, presenter::AuthErrorResponse(err));
  }
  Reply(res, 200, presenter::LogoutSuccessResponse());
}

const Route<service::AuthServiceAPI> kAuthRoutes[] = {
    {"GET", "/api/auth/sf/authorize-url", GetAuthorizeUrl},
    {"GET", "/api/auth/status", GetAuthStatus},
    {"POST", "/api/auth/logout", PostLogout},
};

}  // namespace

void App::InstallRouter() {
  AddRoutes(router_, std::make_shared<InstallRoutes>(InstallRoutes{install_, hub_}),
            kInstallRoutes);
}

void App::DistractionRouter() { AddRoutes(router_, distraction_, kDistractionRoutes); }

void App::AuthRouter() { AddRoutes(router_, auth_, kAuthRoutes); }

}  // namespace kelt::kelt_web_server::app
