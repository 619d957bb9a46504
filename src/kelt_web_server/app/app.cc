#include "kelt_web_server/app/app.h"

#include <chrono>
#include <thread>

#include "kelt_web_server/embedded/embedded.h"
#include "kelt_web_server/http/mime.h"
#include "kelt_web_server/http/multipart.h"
#include "kelt_web_server/http/stdlog.h"
#include "kelt_web_server/presenter/presenter.h"

namespace kelt::kelt_web_server::app {

using http::Request;
using http::Response;
using http::StdLog;
namespace md = kelt_core::metadata;

App::App(int port, const Services& services, http::ServerOptions options) : port_(port) {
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

// --- stage 1: who may ask ---------------------------------------------------------------

static std::string MediaType(std::string_view content_type) {
  std::string_view m = content_type.substr(0, content_type.find(';'));
  while (!m.empty() && m.back() == ' ') m.remove_suffix(1);
  while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
  return http::Lower(m);
}

bool App::Allowed(const Request& req, Response& res) const {
  const std::string port = std::to_string(port_);
  const std::string host = http::Lower(req.Header("Host"));
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    res.Plain(403);
    return false;
  }
  if (req.raw.find("Origin") != req.raw.end()) {
    const std::string origin = http::Lower(req.Header("Origin"));
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) {
      res.Plain(403);
      return false;
    }
  }
  if (http::EqualFold(req.Header("Sec-Fetch-Site"), "cross-site")) {
    res.Plain(403);
    return false;
  }
  return true;
}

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
  if (!Allowed(req, res)) return;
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

}  // namespace

void App::InstallRouter() {
  auto& r = router_;
  auto svc = install_;
  r.Get("/api/list", [svc](Request&, Response& res) {
    auto [list, err] = svc->List();
    if (err) return Reply(res, 500, presenter::PkgErrorResponse(err));
    Reply(res, 200, presenter::ListSuccessResponse(list));
  });
  r.Get("/api/listzesdk", [svc](Request&, Response& res) {
    auto [list, err] = svc->ListZeSDK();
    if (err) return Reply(res, 500, presenter::PkgErrorResponse(err));
    Reply(res, 200, presenter::ListZeSDKSuccessResponse(list));
  });
  r.Get("/api/listrecipe", [svc](Request& req, Response& res) {
    auto [list, err] = svc->ListRecipe(req.Query("recipeFile"));
    if (err) return Reply(res, 500, presenter::PkgErrorResponse(err));
    Reply(res, 200, presenter::ListSuccessResponse(list));
  });
  r.Get("/api/update", [svc](Request&, Response& res) {
    auto [list, err] = svc->FetchUpdates();
    if (err) return Reply(res, 500, presenter::PkgErrorResponse(err));
    Reply(res, 200, presenter::UpdateSuccessResponse(list));
  });
  using OpFn = Error (service::InstallServiceAPI::*)(const std::string&, const std::string&,
                                                     const std::vector<entities::Pkg>&);
  auto hub = hub_;
  auto op_route = [svc, hub](OpFn fn) {
    return [svc, hub, fn](Request& req, Response& res) {
      std::vector<entities::Pkg> pkgs;
      if (!ReadBody(req, res, pkgs)) return;
      const std::string& client = req.params["clientid"];
      const std::string& operation = req.params["operationid"];
      if (Error err = ((*svc).*fn)(client, operation, pkgs))
        return Reply(res, 500, presenter::PkgErrorResponse(err));
      // From this answer on the page can ask for the operation, even before its task has
      // sent the start record.
      presenter::Progress accepted;
      accepted.OperationId = operation;
      accepted.Status = "inProgress";
      accepted.TimeStarted = hub::NowMillis();
      hub->KeepIfAbsent(client, hub::NewMessage(hub::kInstallProgress, json::ToValue(accepted)));
      Reply(res, 200, presenter::InstallSuccessResponse());
    };
  };
  // What a reloaded or reconnected page missed: the kept records of its client id, each as
  // the message that carried it. The id reaches only what its websocket would receive.
  r.Get("/api/operations/:clientid", [hub](Request& req, Response& res) {
    presenter::Envelope env;
    env.Data = json::Value::array();
    for (const auto& m : hub->Operations(req.params["clientid"]))
      env.Data.push_back(hub::MessageJson(m));
    env.Status = true;
    Reply(res, 200, std::move(env));
  });
  r.Post("/api/update/:clientid/:operationid", op_route(&service::InstallServiceAPI::Update));
  r.Get("/api/zendrelinstaller/updates/:resource", [svc](Request& req, Response& res) {
    auto [url, err] = svc->ZendrelInstallerUpdates(req.params["resource"]);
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
  });
  r.Get("/api/technologies", [svc](Request&, Response& res) {
    auto [list, err] = svc->FetchTechnologies();
    if (err) return Reply(res, 500, presenter::RecipeItemErrorResponse(err));
    Reply(res, 200, presenter::RecipeItemsSuccessResponse(list));
  });
  r.Post("/api/importrecipe", [svc](Request& req, Response& res) {
    auto [parts, perr] = http::ParseMultipart(req.Header("Content-Type"), req.Body());
    if (perr) return Reply(res, 400, presenter::PkgErrorResponse(perr));
    auto [file, ferr] = http::FormFile(parts, "file");
    if (ferr) return Reply(res, 400, presenter::PkgErrorResponse(ferr));
    auto [imported, err] = svc->ImportRecipe(file->data);
    if (err) return Reply(res, 500, presenter::PkgErrorResponse(err));
    Reply(res, 200, presenter::ImportRecipeSuccessResponse(imported.packages, imported.wanted));
  });
  r.Post("/api/exportrecipe", [svc](Request& req, Response& res) {
    std::vector<md::RecipePackage> refs;
    if (!ReadBody(req, res, refs)) return;
    auto [toml, err] = svc->ExportRecipe(refs);
    if (err) return Reply(res, 500, presenter::PkgErrorResponse(err));
    res.headers.clear();
    res.status = 200;
    res.SetHeader("Content-Disposition", "attachment; filename=recipe.toml");
    res.SetHeader("Content-Type", "application/toml");
    res.body = std::move(toml);
    res.ended = true;
  });
  r.Post("/api/install/:clientid/:operationid", op_route(&service::InstallServiceAPI::Install));
  r.Post("/api/uninstall/:clientid/:operationid", op_route(&service::InstallServiceAPI::Uninstall));
  auto locate = [svc](Request& req, Response& res) {
    auto [list, err] = svc->Locate(req.params["id"]);
    if (err) return Reply(res, 500, presenter::PkgErrorResponse(err));
    Reply(res, 200, presenter::ListSuccessResponse(list));
  };
  r.Get("/api/locate", locate);
  r.Get("/api/locate/:id", locate);
  r.Get("/api/locatezesdk", [svc](Request&, Response& res) {
    auto [list, err] = svc->LocateZeSDK();
    if (err) return Reply(res, 500, presenter::PkgErrorResponse(err));
    Reply(res, 200, presenter::ListZeSDKSuccessResponse(list));
  });
  r.Post("/api/sync", [svc](Request& req, Response& res) {
    md::LocalPackage pkg;
    if (!ReadBody(req, res, pkg)) return;
    if (Error err = svc->SyncTool(pkg)) return Reply(res, 500, presenter::PkgErrorResponse(err));
    Reply(res, 200, presenter::SyncSuccessResponse());
  });
  r.Post("/api/cancel/:operationid", [svc](Request& req, Response& res) {
    if (Error err = svc->Cancel(req.params["operationid"]))
      return Reply(res, 500, presenter::PkgErrorResponse(err));
    Reply(res, 200, presenter::CancelSuccessResponse());
  });
  r.Post("/api/launch", [svc](Request& req, Response& res) {
    presenter::Launchable l;
    if (!ReadBody(req, res, l)) return;
    if (Error err = svc->Launch(l.LaunchId, l.PackageId))
      return Reply(res, 500, presenter::PkgErrorResponse(err));
    Reply(res, 200, presenter::LaunchSuccessResponse());
  });
  r.Post("/api/running", [svc](Request& req, Response& res) {
    std::vector<entities::Pkg> pkgs;
    if (!ReadBody(req, res, pkgs)) return;
    auto [list, err] = svc->Running(pkgs);
    Reply(res, 200, presenter::RunningResponse(list, err));
  });
  r.Post("/api/running/stop", [svc](Request& req, Response& res) {
    std::vector<entities::Pkg> pkgs;
    if (!ReadBody(req, res, pkgs)) return;
    if (Error err = svc->StopRunning(pkgs))
      return Reply(res, 500, presenter::PkgErrorResponse(err));
    Reply(res, 200, presenter::StopRunningSuccessResponse());
  });
  r.Get("/api/logs/export", [svc](Request&, Response& res) {
    auto [bytes, name, err] = svc->ExportLogsDownload();
    if (err) return Reply(res, 500, presenter::PkgErrorResponse(err));
    if (name.empty()) name = "kelt_logs.zip";
    res.headers.clear();
    res.status = 200;
    res.SetHeader("Content-Disposition", "attachment; filename=" + HeaderSafe(name));
    res.SetHeader("Content-Type", "application/zip");
    res.body = std::move(bytes);
    res.ended = true;
  });
}

void App::DistractionRouter() {
  auto svc = distraction_;
  router_.Get("/api/distractions", [svc](Request&, Response& res) {
    auto [list, err] = svc->FetchDistractions();
    if (err) return Reply(res, 500, presenter::DistractionErrorResponse(err));
    Reply(res, 200, presenter::DistractionsSuccessResponse(list));
  });
}

void App::AuthRouter() {
  auto svc = auth_;
  router_.Get("/api/auth/sf/authorize-url", [svc](Request&, Response& res) {
    auto [dc, err] = svc->FetchDeviceCode();
    if (err) {
      StdLog("Error fetching device code:", err);
      return Reply(res, 500, presenter::AuthErrorResponse(err));
    }
    Reply(res, 200, presenter::AuthSuccessResponse(dc));
  });
  router_.Get("/api/auth/status", [svc](Request&, Response& res) {
    auto [st, err] = svc->CheckAuthStatus();
    if (err) {
      StdLog("Error checking auth status:", err);
      return Reply(res, 500, presenter::AuthErrorResponse(err));
    }
    Reply(res, 200, presenter::AuthStatusSuccessResponse(st));
  });
  router_.Post("/api/auth/logout", [svc](Request&, Response& res) {
    if (Error err = svc->Logout()) {
      StdLog("Error logging out:", err);
      return Reply(res, 500, presenter::AuthErrorResponse(err));
    }
    Reply(res, 200, presenter::LogoutSuccessResponse());
  });
}

}  // namespace kelt::kelt_web_server::app
