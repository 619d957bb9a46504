// The install service: the operations that change what is installed (install, uninstall,
// update) run in background tasks with a Core of their own and report over the websocket;
// the queries answer within the request from one shared Core.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "kelt_core/commands/core.h"
#include "kelt_core/commands/options.h"
#include "kelt_libs/util/util.h"
#include "kelt_web_server/hub/hub.h"
#include "kelt_web_server/service/api/api.h"
#include "kelt_web_server/service/install/list_workers.h"
#include "kelt_web_server/service/webutil/webutil.h"

namespace kelt::kelt_web_server::service::install {

using kelt_core::commands::Args;
using kelt_core::commands::CoreAPI;

struct Options {
  hub::SendFn send;
  webutil::CoreFactory newCore;                    // empty: NewCoreAPI
  std::shared_ptr<webutil::WebUtilAPI> webutil;    // empty: over `send` and `newCore`
  std::shared_ptr<kelt_libs::util::UtilAPI> util;  // empty: the real one
};

class Service : public InstallServiceAPI {
 public:
  explicit Service(Options options);
  ~Service() override;  // waits for the running operations

  // Operations (accepted at once, run in a task of their own).
  Error Install(const std::string& client_id, const std::string& operation_id,
                const std::vector<entities::Pkg>& pkgs) override;
  Error Uninstall(const std::string& client_id, const std::string& operation_id,
                  const std::vector<entities::Pkg>& pkgs) override;
  Error Update(const std::string& client_id, const std::string& operation_id,
               const std::vector<entities::Pkg>& pkgs) override;
  std::pair<std::vector<presenter::Pkg>, Error> DoInstall(const std::string& client_id,
                                                          const std::string& operation_id,
                                                          const std::vector<entities::Pkg>& pkgs);
  std::pair<std::string, Error> DoUninstall(const std::string& client_id,
                                            const std::string& operation_id, const Args& args);
  std::pair<std::vector<md::UpdatePkg>, Error> DoUpdate(const std::string& client_id,
                                                        const std::string& operation_id,
                                                        const Args& args);
  Error Cancel(const std::string& operation_id) override;
  std::string InstallingOperation(const std::string& package_id) override;
  std::pair<std::vector<md::UpdatePkg>, Error> FetchUpdates() override;
  std::pair<std::string, Error> ZendrelInstallerUpdates(const std::string& resource) override;

  // Queries.
  std::pair<std::vector<presenter::Pkg>, Error> List() override;
  // The list and its reply made on a list worker; the list's slot is held until the reply has
  // been written. Lists asked for while another waits for its place are answered with it.
  ListReply AnswerList() override;
  std::pair<std::vector<presenter::ZeSDK>, Error> ListZeSDK() override;
  std::pair<std::vector<presenter::Pkg>, Error> ListRecipe(const std::string& file) override;
  std::pair<ImportedRecipe, Error> ImportRecipe(const std::string& content) override;
  std::pair<std::string, Error> ExportRecipe(const std::vector<md::RecipePackage>& refs) override;
  std::pair<std::vector<presenter::RecipeItem>, Error> FetchTechnologies() override;
  std::pair<std::vector<presenter::Pkg>, Error> Locate(const std::string& id) override;
  std::pair<std::vector<presenter::ZeSDK>, Error> LocateZeSDK() override;
  std::pair<std::vector<md::RunningPackage>, Error> Running(
      const std::vector<entities::Pkg>& pkgs) override;
  Error StopRunning(const std::vector<entities::Pkg>& pkgs) override;
  Error Launch(const std::string& launch_id, const std::string& package_id) override;
  std::tuple<std::string, std::string, Error> ExportLogsDownload() override;
  Error SyncTool(const md::LocalPackage& pkg) override;

  // Whether an operation with this id is registered (tests).
  bool Registered(const std::string& operation_id);
  // How many lists wait for a read not yet started (tests).
  size_t ListsWaitingForARead();

  struct Kind;

 private:
  // What an operation does with the Core the frame made for it: fills `result` (the packages
  // its end record shows) and returns the operation's failure. `cancelled` is raised by Cancel.
  using OperationBody = std::function<Error(CoreAPI& core, const std::atomic<bool>& cancelled,
                                            std::vector<presenter::Pkg>& result)>;
  // The frame of every operation: the start record, a Core of its own reporting to the page,
  // its registry entry (for Cancel) while the body runs, the log line and the end record.
  // `before_end` runs right before the end record goes out.
  std::pair<std::vector<presenter::Pkg>, Error> runOperation(
      const Kind& kind, const std::string& client_id, const std::string& operation_id,
      const OperationBody& body, const std::function<void()>& before_end = {});
  // Takes the operation id for the rest of the daemon's life and, for an install
  // (`installing`), its packages until it ends; refuses an id already taken and a package
  // that another operation is installing.
  Error admit(const std::string& operation_id, const std::vector<entities::Pkg>* installing);
  // Lets go of the packages that this operation took.
  void releaseInstalling(const std::string& operation_id);
  struct Entry {
    std::shared_ptr<CoreAPI> core;
    std::shared_ptr<std::atomic<bool>> cancelled;
    uint64_t serial = 0;  // tells a later operation with the same id apart
  };
  uint64_t registerCore(const std::string& operation_id, std::shared_ptr<CoreAPI> core,
                        std::shared_ptr<std::atomic<bool>> cancelled);
  void unregisterCore(const std::string& operation_id, uint64_t serial);
  // Fails when no thread can be started for the operation (a thread or memory limit).
  Error startTask(std::function<void()> fn);
  void send(const std::string& client_id, const presenter::Progress& p);
  std::pair<std::vector<presenter::Pkg>, Error> listRecipe(const md::Recipe& recipe);
  // Waits for a list's slot; it is free again when the holder lets go.
  std::shared_ptr<void> takeListSlot();
  // A package list: the Core's records when it gives them, else the packages read from its
  // text. What the list holds is let go of once the list's answer is out.
  struct listed {
    std::vector<presenter::Pkg> pkgs;
    std::optional<std::vector<md::ListedPackage>> records;
    Error err;
  };
  // The package list (on the calling thread).
  listed listPackages();

  Options o_;
  std::shared_ptr<CoreAPI> core_;  // the shared query Core
  // Catalogue lists alive at once: each holds the whole catalogue and its reply while it runs
  // and while the reply is written, so two hundred pages asking together would otherwise need
  // gigabytes.
  static constexpr int kListSlots = 4;
  std::shared_ptr<ListSlots> list_slots_ = std::make_shared<ListSlots>(kListSlots);
  // One list reads and writes at a time: each spreads its own work over the cores, and lists
  // run side by side only fought over them and over the allocator. Lists asked for meanwhile
  // wait together and are answered by the next read (see open_batch_).
  ListWorkers list_workers_{1, std::chrono::seconds(2)};
  // Lists asked for while one waits for its place (or for its worker) join it: the one read,
  // made once it starts, comes after each of them asked, so it answers them all with one text.
  struct listBatch;
  std::mutex batch_mu_;
  std::shared_ptr<listBatch> open_batch_;  // the batch that a newcomer joins, if any
  size_t open_batch_lists_ = 0;            // how many lists it answers so far
  std::mutex mu_;                          // guards registry_, serial_, used_ids_ and installing_
  std::map<std::string, Entry> registry_;
  uint64_t serial_ = 0;
  // Every operation id accepted since the daemon started: a page follows an operation by its
  // id, so one id never stands for two operations.
  std::set<std::string> used_ids_;
  // Package id -> the operation id installing it.
  std::map<std::string, std::string> installing_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
};

}  // namespace kelt::kelt_web_server::service::install
