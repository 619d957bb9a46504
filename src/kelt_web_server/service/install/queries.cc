// The queries: answered within the request from the one shared Core.
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "base/fs.h"
#include "base/parallel.h"
#include "base/path.h"
#include "base/shared_libs.h"
#include "kelt_core/commands/recipe.h"
#include "kelt_web_server/http/stdlog.h"
#include "kelt_web_server/presenter/convert.h"
#include "kelt_web_server/service/install/install.h"

namespace kelt::kelt_web_server::service::install {

using http::StdLog;
using kelt_core::commands::ArgsString;
using kelt_core::commands::ArgValue;
namespace core = kelt_core::commands;

// Turns request values into Core options, calls the shared core_ and converts what comes back into
// presenter types or an Error. Reads of the whole catalogue take a slot from list_slots_ and run
// on list_workers_; AnswerList also lets requests that arrive before a read starts share that read
// and its reply body. Queries that read recipe or technology files first ask webutil for the
// content folder. The constructor fills in its defaults in order of need: the factory comes first,
// because both the WebUtil and core_ are made with it.
Service::Service(Options options) : o_(std::move(options)) {
  if (!o_.newCore) o_.newCore = [] { return kelt_core::commands::NewCoreAPI(); };
  if (!o_.webutil) o_.webutil = std::make_shared<webutil::WebUtil>(o_.send, o_.newCore);
  if (!o_.util) o_.util = std::make_shared<kelt_libs::util::Util>();
  core_ = o_.newCore();
  // The version is read once, at construction, so SetKeltVersion has to run before the Service is
  // made for core_ to carry it.
  core_->SetKeltVersion(webutil::KeltVersion());
  // Mirror the interface content (cards, technologies, recipes) as the daemon starts.
  (void)o_.webutil->GetGuiDir();
}

namespace {

// A catalogue list answer as web packages.
Error unmarshal(const std::string& text, std::vector<presenter::Pkg>& out) {
  return presenter::FromCoreList(text, out);
}

// Hands the error back after logging it, so that a return statement can do both in one expression.
Error Logged(Error e) {
  StdLog(e);
  return e;
}

}  // namespace

// Blocks until a slot is free and returns a handle whose last copy gives the slot back. The
// pointer inside is null, yet a shared_ptr built with a deleter still runs it; testing the handle
// as a bool would give false even while the slot is held.
std::shared_ptr<void> Service::takeListSlot() {
  list_slots_->Acquire();
  return std::shared_ptr<void>(nullptr, [slots = list_slots_](void*) { slots->Release(); });
}

std::pair<std::vector<presenter::Pkg>, Error> Service::List() {
  // Taken before the work is queued and held until the result is back, so waiting for a slot does
  // not occupy a list worker.
  const auto slot = takeListSlot();
  using Result = std::pair<std::vector<presenter::Pkg>, Error>;
  return list_workers_.Run<Result>([this](const auto& deliver) {
    listed l = listPackages();
    if (!l.err && l.records) {
      // Each package on its own: the parts are made side by side.
      std::vector<md::ListedPackage>& records = *l.records;
      // Sized up front so that the parts can write their own index ranges without a lock and the
      // packages keep the order of the records.
      l.pkgs.resize(records.size());
      // There are never more parts than records: 3 records make at most 3 parts, and an empty
      // catalogue makes none.
      const size_t parts = std::min<size_t>(records.size(), presenter::kListParts);
      ForEachParallel(parts, [&](size_t k) {
        auto [begin, end] = PartOf(records.size(), parts, k);
        for (size_t i = begin; i < end; ++i)
          l.pkgs[i] = presenter::FromListedPackage(std::move(records[i]));
        // Runs on the part's own subrange only, after all of its packages are filled in.
        presenter::CompleteListed(std::span(l.pkgs).subspan(begin, end - begin));
      });
    }
    deliver(Result{std::move(l.pkgs), l.err});
  });
}

// One shared read of the catalogue and the requests that wait for it. The request that opened the
// batch fills in the result under mu and sets done last; the others wait on cv and only read the
// fields once done is true.
struct Service::listBatch {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 200;
  // Shared and const, so every reply of the batch points at the same text instead of copying it.
  std::shared_ptr<const std::string> body;
  std::shared_ptr<void> slot;  // let go of when the last reply of the batch has been written
  // Set when the read threw; each request of the batch then rethrows it on its own thread.
  std::exception_ptr thrown;
};

// The first request to find no open batch opens one and leads it; later ones join until the
// leader's read begins. If A waits for a slot while B and C arrive, one read serves all three; D,
// arriving after that read has begun, opens the next batch. Nobody is thus answered from a read
// that started before their request.
ListReply Service::AnswerList() {
  std::shared_ptr<listBatch> batch;
  bool leads = false;
  {
    std::lock_guard lk(batch_mu_);
    if (!open_batch_) {
      open_batch_ = std::make_shared<listBatch>();
      open_batch_lists_ = 0;
      leads = true;
    }
    // Counts the leader too, so a batch that nobody joined stands at 1.
    ++open_batch_lists_;
    batch = open_batch_;
  }
  if (leads) {
    // From the read's start on, a newcomer opens a batch of its own.
    auto close = [this, &batch] {
      std::lock_guard lk(batch_mu_);
      // The comparison makes a second call harmless: by then a newer batch may be open, and that
      // one must stay.
      if (open_batch_ == batch) open_batch_.reset();
    };
    ListReply reply;
    std::exception_ptr thrown;
    std::shared_ptr<void> slot;
    try {
      // The batch stays open during this wait, which is when other requests join it.
      slot = takeListSlot();
      reply = list_workers_.Run<ListReply>([this, &close](const auto& deliver) {
        // Must come before listPackages: a request that joined during the read could get a
        // catalogue older than itself.
        close();
        listed l = listPackages();
        // A library that could not be opened is named with the loader's reason, as the command
        // line names it.
        if (l.err) {
          std::string text = shared_libs::WithUnusable(l.err.Message());
          // When no reason was added the original error is used as it is; otherwise the longer
          // text wraps it.
          Error err = text == l.err.Message() ? l.err : Error::Wrap(text, l.err);
          return deliver(ListReply{500, presenter::PkgErrorResponse(err).Json(), nullptr, {}});
        }
        // The Core's records are written as the packages they make, with no list of those.
        deliver(ListReply{
            200,
            l.records ? presenter::ListSuccessJson(*l.records) : presenter::ListSuccessJson(l.pkgs),
            nullptr,
            {}});
        // The list is let go of here, once its reply is on its way.
      });
    } catch (...) {
      // Taking the slot or starting the work may throw before the worker closes the batch. Left
      // open, it would go on collecting requests for a read that is already over.
      close();
      thrown = std::current_exception();
    }
    // Reached after a failure as well, since the waiting requests would otherwise never wake.
    std::lock_guard lk(batch->mu);
    batch->status = reply.status;
    batch->body = std::make_shared<const std::string>(std::move(reply.body));
    batch->slot = std::move(slot);
    batch->thrown = thrown;
    batch->done = true;
    batch->cv.notify_all();
  }
  std::unique_lock lk(batch->mu);
  // The leader passes straight through, having set done itself. The predicate also covers a
  // request that gets here after notify_all.
  batch->cv.wait(lk, [&] { return batch->done; });
  if (batch->thrown) std::rethrow_exception(batch->thrown);
  ListReply reply;
  reply.status = batch->status;
  reply.shared_body = batch->body;
  // The mutex lives inside the batch, so it is released before the batch is handed to the reply.
  lk.unlock();
  // Keeps the batch, and with it the slot, alive until the reply is dropped; the slot is therefore
  // held while the text is being written out.
  reply.hold = std::move(batch);
  return reply;
}

size_t Service::ListsWaitingForARead() {
  std::lock_guard lk(batch_mu_);
  // The counter keeps its last value after a batch closes and is reset only when the next one
  // opens, so it counts only while a batch is open.
  return open_batch_ ? open_batch_lists_ : 0;
}

// Fills either the records or the packages of its result, never both. When the Core gives no
// records, it lists twice: first for the package ids, then for the details of those ids.
Service::listed Service::listPackages() {
  core::ListOptions o;
  o.packageIds = true;
  o.json = true;
  Args args = o.ToArgs();
  StdLog("coreAPI.List list with args", ArgsString(args));
  // The Core's records when it gives them: no text of the whole catalogue to write and read.
  if (auto answer = core_->ListSelectableContent(args)) {
    if (answer->second)
      return {{}, {}, Logged(Errorf("could not list with error: %v", answer->second))};
    StdLog("list result", Sprintf("(%d packages)", static_cast<int>(answer->first.size())));
    return {{}, std::move(answer->first), Error()};
  }
  auto [ret, err] = core_->List(args);
  StdLog("list result", ret);
  if (err) return {{}, {}, Logged(Errorf("could not list with error: %v", err))};
  std::vector<std::string> ids;
  // Blank output, such as a lone line break, means no ids; parsing it as JSON would turn an empty
  // answer into an error.
  if (ret.find_first_not_of(" \t\r\n") != std::string::npos) {
    if (Error e = json::Unmarshal(ret, ids))
      return {{}, {}, Logged(Errorf("could not unmarshal with error: %v", e))};
  }
  // The same options serve the second call, so json stays set.
  o.packageIds = false;
  o.ids = ids;
  args = o.ToArgs();
  StdLog("coreAPI.List list with args", ArgsString(args));
  auto [ret2, err2] = core_->List(args);
  if (err2) return {{}, {}, Logged(Errorf("could not list with error: %v", err2))};
  StdLog("list result", ret2);
  std::vector<presenter::Pkg> pkgs;
  if (Error e = unmarshal(ret2, pkgs))
    return {std::move(pkgs), {}, Logged(Errorf("could not unmarshal with error: %v", e))};
  return {std::move(pkgs), {}, Error()};
}

// Goes through List and so waits for a list slot like any other whole read. A failure was already
// logged in listPackages and is passed on as it is.
std::pair<std::vector<presenter::ZeSDK>, Error> Service::ListZeSDK() {
  auto [pkgs, err] = List();
  if (err) return {{}, err};
  std::vector<md::SDKPackage> sdk;
  for (const auto& p : pkgs) sdk.push_back(presenter::ToSDKPackage(p));
  return {presenter::FromZeSDKs(
              kelt_core::commands::CreateZeSDKs(sdk, kelt_core::commands::kZeSDKRootId)),
          Error()};
}

std::pair<std::vector<presenter::Pkg>, Error> Service::listRecipe(const md::Recipe& recipe) {
  // Answered without the Core, because a List without ids, as in listPackages, is not narrowed to
  // particular packages.
  if (recipe.Packages.empty()) return {{}, Error()};
  core::ListOptions o;
  o.json = true;
  o.packageIds = false;
  o.ids = presenter::RecipeRefs(recipe);
  const Args args = o.ToArgs();
  StdLog("coreAPI.List list with args", ArgsString(args));
  auto [ret, err] = core_->List(args);
  StdLog("list result", ret);
  if (err) return {{}, Logged(Errorf("could not list recipe with error: %v", err))};
  std::vector<presenter::Pkg> pkgs;
  if (Error e = unmarshal(ret, pkgs))
    return {std::move(pkgs), Logged(Errorf("could not unmarshal recipe with error: %v", e))};
  return {std::move(pkgs), Error()};
}

std::pair<std::vector<presenter::Pkg>, Error> Service::ListRecipe(const std::string& file) {
  auto [dir, derr] = o_.webutil->GetGuiDir();
  if (derr) return {{}, derr};
  const std::string recipes = path::Join(dir, "recipes");
  const std::string full = path::Join(recipes, file);
  // The name comes from the request, so the joined path is checked before the Core opens it.
  // "../technologies.json" would leave the recipes folder and "." would name the folder itself;
  // both are refused, while "a/b.json" passes.
  if (file.empty() || path::IsAbs(file) || full == path::Clean(recipes) ||
      !path::IsWithin(recipes, full))
    return {{}, Logged(Errorf("recipe file %q is not inside the recipes folder", file))};
  StdLog("full install recipe: ", full);
  auto [recipe, err] = core_->ReadRecipeFile(full);
  if (err) return {{}, Logged(Errorf("could not read full install recipe with error: %v", err))};
  return listRecipe(recipe);
}

std::pair<ImportedRecipe, Error> Service::ImportRecipe(const std::string& content) {
  auto [recipe, err] = core_->ReadRecipeContent(content);
  if (err) return {{}, Logged(Errorf("could not read import recipe content with error: %v", err))};
  ImportedRecipe out;
  // Set before the listing, so the caller still learns what the recipe asked for when listRecipe
  // fails.
  out.wanted = presenter::RecipeWanted(recipe);
  Error lerr;
  std::tie(out.packages, lerr) = listRecipe(recipe);
  return {std::move(out), lerr};
}

std::pair<std::string, Error> Service::ExportRecipe(const std::vector<md::RecipePackage>& refs) {
  return {kelt_core::commands::RecipeExportText(refs), Error()};
}

std::pair<std::vector<presenter::RecipeItem>, Error> Service::FetchTechnologies() {
  auto [dir, derr] = o_.webutil->GetGuiDir();
  if (derr) return {{}, derr};
  const std::string file = dir + "/technologies.json";
  auto [data, rerr] = fs::ReadFile(file);
  // A missing file gets a message of its own, apart from one that exists but cannot be read.
  if (rerr && IsNotExist(rerr))
    return {{}, Logged(Errorf("cannot find technologies file %v", file))};
  if (rerr)
    return {{}, Logged(Errorf("could not read technologies file %v with error: %v", file, rerr))};
  std::vector<presenter::RecipeItem> items;
  if (Error e = json::Unmarshal(data, items))
    return {{}, Logged(Errorf("could not unmarshal technologies with error: %v", e))};
  return {std::move(items), Error()};
}

std::pair<std::vector<presenter::Pkg>, Error> Service::Locate(const std::string& id) {
  core::LocateOptions o;
  o.json = true;
  // An empty id leaves the filter unset, so the search is not limited to one package.
  if (!id.empty()) o.ids = ArgValue::StringList{id};
  auto [ret, err] = core_->Locate(o.ToArgs());
  if (err) {
    // Finding nothing is an empty list for the caller, not a failure. The match is on the exact
    // text, so it depends on the Core's wording.
    if (err.Message() == "no results found") return {{}, Error()};
    return {{}, Logged(Errorf("could not locate tool with error: %v", err))};
  }
  std::vector<presenter::Pkg> pkgs;
  if (Error e = presenter::FromCorePackages(ret, pkgs))
    return {{}, Logged(Errorf("could not unmarshal LocalPackage with error: %v", e))};
  return {std::move(pkgs), Error()};
}

std::pair<std::vector<presenter::ZeSDK>, Error> Service::LocateZeSDK() {
  auto [sdks, err] = core_->SyncSDKs(std::nullopt, kelt_core::commands::kZeSDKRootId);
  if (err) return {{}, err};
  return {presenter::FromZeSDKs(sdks), Error()};
}

std::pair<std::vector<md::RunningPackage>, Error> Service::Running(
    const std::vector<entities::Pkg>& pkgs) {
  core::RunningOptions o;
  o.refs = entities::RefsOf(pkgs);
  o.json = true;
  const Args args = o.ToArgs();
  const std::string line = "coreAPI.Running with args " + ArgsString(args) + "\n";
  // The line goes out in one call, so output from other threads does not land in the middle of it;
  // the flush shows it at once even when stdout is a pipe or file.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  auto [list, err] = core_->Running(args);
  if (err) return {list, Logged(Errorf("could not locate tool with error: %v", err))};
  return {std::move(list), Error()};
}

Error Service::StopRunning(const std::vector<entities::Pkg>& pkgs) {
  core::StopRunningOptions o;
  o.refs = entities::RefsOf(pkgs);
  o.json = true;
  return core_->StopRunning(o.ToArgs());
}

Error Service::Launch(const std::string& launch_id, const std::string& package_id) {
  core::LaunchOptions o;
  o.launchId = launch_id;
  o.packageId = package_id;
  const Args args = o.ToArgs();
  StdLog("coreAPI.Launch with args", ArgsString(args));
  auto [ret, err] = core_->Launch(args);
  if (err) return Logged(Errorf("could not launch with error: %v", err));
  StdLog("coreAPI.Launch: ", ret);
  return Error();
}

std::tuple<std::string, std::string, Error> Service::ExportLogsDownload() {
  const char* tmp = getenv("TMPDIR");
  // An unset or empty TMPDIR gives "/tmp/kelt-logsXXXXXX". mkdtemp replaces the six X in place, so
  // tmpl holds the real folder name afterwards.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelt-logsXXXXXX";
  if (!mkdtemp(tmpl.data()))
    return {"", "",
            Errorf("failed to create temporary directory: %w", PathError("mkdtemp", tmpl, errno))};
  // Removes the folder on every return from here on, errors included. The archive is read into
  // memory first, and the caller gets its bytes and base name, not a path.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      // The error_code overload reports filesystem failures without throwing, which a destructor
      // must not do.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpl};
  // Its error is not consulted: the archive is made also when a log source is missing.
  auto [zip, err] = core_->ExportLogs(tmpl, true);
  (void)err;
  if (zip.empty())
    return {"", "", Errorf("failed to read zip file: %w", Error::New("no archive was made"))};
  auto [data, rerr] = fs::ReadFile(zip);
  if (rerr) return {"", "", Errorf("failed to read zip file: %w", rerr)};
  return {data, path::Base(zip), Error()};
}

Error Service::SyncTool(const md::LocalPackage& pkg) {
  // Outside input names the folder that tools.json will point programs at: only a valid id
  // and an existing absolute folder are taken.
  if (pkg.Id.empty() || pkg.Id == "*" || pkg.Id.find('/') != std::string::npos)
    return Errorf("invalid package id %q", pkg.Id);
  if (Error e = md::ValidateRefs({pkg.Id})) return e;
  struct stat st {};
  // Requiring the cleaned form to equal the input refuses spellings such as "/opt/x/../tool". stat
  // follows links, so a link to a folder is accepted.
  if (!path::IsAbs(pkg.Path) || path::Clean(pkg.Path) != pkg.Path ||
      ::stat(pkg.Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Errorf("tool path %q must be an absolute path to an existing folder", pkg.Path);
  auto [map, err] = core_->SyncTools({pkg}, {});
  (void)map;
  if (err) return Errorf("could not sync %v to tools.json with error: %v", pkg.Id, err);
  StdLog("added tool to tools.json: ", json::Dump(json::ToValue(pkg)));
  return Error();
}

}  // namespace kelt::kelt_web_server::service::install
