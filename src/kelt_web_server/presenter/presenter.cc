#include "kelt_web_server/presenter/presenter.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/parallel.h"
#include "kelt_web_server/presenter/convert.h"
#include "kelt_web_server/presenter/writer.h"

namespace kelt::kelt_web_server::presenter {

namespace {
// What follows the data: the error and the status.
void AppendTail(const Envelope& e, std::string& out) {
  out += e.MoreJson;
  out += ",\"error\":";
  out += e.Error ? json::Dump(json::Value(*e.Error)) : "null";
  out += e.Status ? ",\"status\":true}" : ",\"status\":false}";
}
}  // namespace

std::string Envelope::Json() && {
  if (DataJson.empty()) return std::as_const(*this).Json();
  std::string out = std::move(DataJson);
  out.insert(0, "{\"data\":");
  AppendTail(*this, out);
  return out;
}

std::string Envelope::Json() const& {
  // Written piece by piece: a list of thousands of packages is not copied once more.
  std::string out;
  out.reserve(DataJson.size() + 64);
  out += "{\"data\":";
  out += DataJson.empty() ? json::Dump(Data) : DataJson;
  AppendTail(*this, out);
  return out;
}

namespace {
Envelope Ok(json::Value data) { return Envelope{std::move(data), "", std::nullopt, true, ""}; }
Envelope Fail(json::Value data, const kelt::Error& err) {
  return Envelope{std::move(data), "", err.Message(), false, ""};
}
// A list reply's data: "[]" when empty, written straight to text.
template <class T>
Envelope OkList(const std::vector<T>& list) {
  Envelope e{nullptr, ListJSON(list), std::nullopt, true, ""};
  return e;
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
Envelope ListSuccessResponse(const std::vector<Pkg>& list) { return OkList(list); }

namespace {
// About the length of a package's compact text: its keys and flags, and its texts as they are
// (escapes make it longer). The texts a web package and a listed record share:
template <class P>
size_t SharedTextSize(const P& p) {
  size_t n = 300 + p.Id.size() + p.Version.size() + p.Label.size() + p.Description.size() +
             p.PackageType.size() + p.InstallerType.size() + p.RestrictedType.size() +
             p.ContactUrl.size() + p.RestrictedAction.size();
  for (const auto& [k, v] : p.KeltPropertyMap) n += k.size() + v.size() + 6;
  for (const auto& i : p.Installations) n += i.size() + 3;
  return n;
}
size_t TextSize(const Pkg& p) {
  size_t n = SharedTextSize(p) + p.Icon.size() + p.Path.size();
  for (const auto& d : p.Dependencies) n += TextSize(d) + 1;
  return n;
}
size_t TextSize(const kelt_core::metadata::ListedPackage& r) {
  size_t n = SharedTextSize(r);
  for (const auto& d : r.ListDependencies) {
    n += 300 + d.Id.size() + d.Version.size() + 1;
    for (const auto& i : d.Installations) n += i.size() + 3;
  }
  return n;
}

// The list reply of `count` packages: the texts of the packages are written in parts at once
// and then joined, a reply of megabytes being written faster so than it is copied once more.
// Each part's room is taken at once, as a text grown by doubling would be written again on
// every step. `size(i)` is about the length of package i; `write(t, begin, end)` appends the
// packages [begin, end) to t, a comma before each.
template <class Size, class WritePart>
std::string ListJsonInParts(size_t count, const Size& size, const WritePart& write) {
  const size_t parts = std::min<size_t>(count, kListParts);
  std::vector<std::string> texts(parts);
  ForEachParallel(parts, [&](size_t k) {
    auto [begin, end] = PartOf(count, parts, k);
    size_t room = 0;
    for (size_t i = begin; i < end; ++i) room += size(i) + 1;
    // Written in a text of this thread's own: the texts side by side in `texts` share cache
    // lines, which each append would take from the other threads.
    std::string t;
    t.reserve(room);
    write(t, begin, end);
    texts[k] = std::move(t);
  });
  size_t room = 64;
  for (const auto& t : texts) room += t.size();
  std::string out;
  out.reserve(room);
  out += "{\"data\":[";
  for (auto& t : texts) {
    out += t;
    std::string().swap(t);
  }
  out += ']';
  AppendTail(Envelope{nullptr, "", std::nullopt, true, ""}, out);
  return out;
}
}  // namespace

std::string ListSuccessJson(const std::vector<Pkg>& list) {
  return ListJsonInParts(
      list.size(), [&](size_t i) { return TextSize(list[i]); },
      [&](std::string& t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          if (i > 0) t += ',';
          json::AppendMarshal(t, list[i]);
        }
      });
}

std::string ListSuccessJson(std::vector<kelt_core::metadata::ListedPackage>& records) {
  return ListJsonInParts(
      records.size(), [&](size_t i) { return TextSize(records[i]); },
      [&](std::string& t, size_t begin, size_t end) {
        // One package of the part's own takes each record over in turn: its lists keep their
        // room from one record to the next.
        Pkg p;
        for (size_t i = begin; i < end; ++i) {
          TakeListed(std::move(records[i]), p);
          CompleteListed(std::span(&p, 1));
          if (i > 0) t += ',';
          json::AppendMarshal(t, p);
        }
      });
}
Envelope ImportRecipeSuccessResponse(
    const std::vector<Pkg>& list, const std::vector<kelt_core::metadata::RecipePackage>& wanted) {
  Envelope e = OkList(list);
  e.MoreJson = ",\"recipe\":" + json::Dump(json::ToValue(wanted));
  return e;
}
Envelope ListZeSDKSuccessResponse(const std::vector<ZeSDK>& list) { return OkList(list); }
Envelope UpdateSuccessResponse(const std::vector<kelt_core::metadata::UpdatePkg>& list) {
  return OkList(list);
}
Envelope RunningResponse(const std::vector<kelt_core::metadata::RunningPackage>& list,
                         const kelt::Error& err) {
  Envelope e = OkList(list);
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
