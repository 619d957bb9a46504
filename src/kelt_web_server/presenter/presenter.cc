#include "kelt_web_server/presenter/presenter.h"

namespace kelt::kelt_web_server::presenter {

std::string Envelope::Json() const {
  // Written piece by piece: a list of thousands of packages is not copied once more.
  std::string out = "{\"data\":";
  out += json::Dump(Data);
  out += ",\"error\":";
  out += Error ? json::Dump(json::Value(*Error)) : "null";
  out += Status ? ",\"status\":true}" : ",\"status\":false}";
  return out;
}

namespace {
Envelope Ok(json::Value data) { return Envelope{std::move(data), std::nullopt, true}; }
Envelope Fail(json::Value data, const kelt::Error& err) {
  return Envelope{std::move(data), err.Message(), false};
}
template <class T>
json::Value ListOrEmpty(const std::vector<T>& list) {
  return list.empty() ? json::Value::array() : json::ToValue(list);
}
}  // namespace

Envelope AuthSuccessResponse(const DeviceCodeResponse& dc) { return Ok(json::ToValue(dc)); }
Envelope AuthStatusSuccessResponse(const AuthStatusResponse& st) { return Ok(json::ToValue(st)); }
Envelope LogoutSuccessResponse() {
  json::Value m = json::Value::object();
  m["message"] = "Logged out successfully";
  return Ok(m);
}
Envelope AuthErrorResponse(const kelt::Error& err) { return Fail(nullptr, err); }
Envelope DistractionsSuccessResponse(const std::vector<Distraction>& list) {
  return Ok(json::ToValue(list));
}
Envelope DistractionErrorResponse(const kelt::Error& err) { return Fail("", err); }
Envelope RecipeItemsSuccessResponse(const std::vector<RecipeItem>& list) {
  return Ok(json::ToValue(list));
}
Envelope RecipeItemErrorResponse(const kelt::Error& err) { return Fail("", err); }
Envelope ListSuccessResponse(const std::vector<Pkg>& list) { return Ok(ListOrEmpty(list)); }
Envelope ListZeSDKSuccessResponse(const std::vector<ZeSDK>& list) { return Ok(ListOrEmpty(list)); }
Envelope UpdateSuccessResponse(const std::vector<kelt_core::metadata::UpdatePkg>& list) {
  return Ok(ListOrEmpty(list));
}
Envelope RunningResponse(const std::vector<kelt_core::metadata::RunningPackage>& list,
                         const kelt::Error& err) {
  Envelope e = Ok(ListOrEmpty(list));
  if (err) e.Error = err.Message();
  return e;
}
Envelope StopRunningSuccessResponse() { return Ok("Processes stopped"); }
Envelope PkgErrorResponse(const kelt::Error& err) { return Fail(nullptr, err); }
Envelope InstallSuccessResponse() { return Ok("Installation started"); }
Envelope CancelSuccessResponse() { return Ok("Operation cancelled"); }
Envelope LaunchSuccessResponse() { return Ok("Application launched"); }
Envelope SyncSuccessResponse() { return Ok("Tool has been synced to tools.json"); }

}  // namespace kelt::kelt_web_server::presenter

namespace kelt::kelt_web_server::entities {

std::string RefOf(const std::string& id, const std::string& version) {
  return version.empty() ? id : id + "/" + version;
}

}  // namespace kelt::kelt_web_server::entities
