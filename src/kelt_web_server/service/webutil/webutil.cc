/*
 * Makes a separate Core for each call to GetCoreInstance and wires its progress reports to the
 * client that asked, and brings the interface content folder up to date on request. The version is
 * process-wide state behind a mutex: a Core gets the value current when it is made, so
 * SetKeltVersion has to come first.
 */
#include "kelt_web_server/service/webutil/webutil.h"

#include "kelt_web_server/http/stdlog.h"
#include "kelt_web_server/presenter/convert.h"
#include "vask/v_http/download.h"

namespace kelt::kelt_web_server::service::webutil {

namespace {
std::mutex g_version_mu;
std::string g_version;
}  // namespace

void SetKeltVersion(const std::string& version) {
  std::lock_guard lk(g_version_mu);
  g_version = version;
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later
// SetKeltVersion.
std::string KeltVersion() {
  std::lock_guard lk(g_version_mu);
  return g_version;
}

WebUtil::WebUtil(hub::SendFn send, CoreFactory new_core,
                 std::shared_ptr<kelt_libs::assets::AssetsAPI> assets)
    : send_(std::move(send)), new_core_(std::move(new_core)), assets_(std::move(assets)) {
  if (!new_core_) new_core_ = [] { return kelt_core::commands::NewCoreAPI(); };
  if (!assets_) assets_ = std::make_shared<kelt_libs::assets::Assets>();
}

std::pair<std::shared_ptr<kelt_core::commands::CoreAPI>, Error> WebUtil::GetCoreInstance(
    const std::string& client_id, const presenter::Progress& start) {
  auto core = new_core_();
  if (!core) return {nullptr, Error::New("no Core could be made")};
  core->SetKeltVersion(KeltVersion());
  // Reports may come from several tasks at once (engine output readers, a cancel): one lock
  // around the copy and its message keeps them whole.
  struct State {
    std::mutex mu;
    presenter::Progress record;
  };
  auto state = std::make_shared<State>();
  // The starting record is updated by each report, so a message carries the operation's
  // accumulated state and not just the latest change.
  state->record = start;
  // Copied so that the callback holds no reference to this WebUtil and can outlive it.
  auto send = send_;
  auto info = std::make_shared<kelt_core::metadata::ProgressInfo>(
      [state, send, client_id](const kelt_core::metadata::ProgressReport& r) {
        // A download trying again is the one progress line worth keeping in the log: it
        // explains a wait.
        if (vask::v_http::IsRetryNote(r.Label)) {
          // Trailing line ends are cut: "retry\r\n" would be logged as "retry".
          std::string line = r.Label;
          while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
          http::StdLog(state->record.OperationId + ": " + line);
        }
        // Held across the send too, so messages go out in the order the record changed.
        std::lock_guard lk(state->mu);
        presenter::ApplyReport(state->record, r);
        if (send)
          send(client_id, hub::NewMessage(hub::kInstallProgress, json::ToValue(state->record)));
      });
  // On failure the Core is returned along with the error, so callers must check the error and not
  // just the pointer.
  Error err = core->SetProgressInfo(info);
  return {core, err};
}

std::pair<std::string, Error> WebUtil::GetGuiDir() {
  auto [dir, err] = assets_->SyncAssetByType("assetsGui");
  if (err) {
    Error e = Errorf("could not sync AssetTypeGui with error: %v", err);
    http::StdLog(e);
    return {"", e};
  }
  return {dir, Error()};
}

}  // namespace kelt::kelt_web_server::service::webutil
