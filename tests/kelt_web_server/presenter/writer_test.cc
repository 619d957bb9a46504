// The list replies written straight to text are the codec's bytes.
#include "kelt_web_server/presenter/writer.h"

#include <gtest/gtest.h>

#include "kelt_core/metadata/shared_records.h"
#include "kelt_web_server/presenter/presenter.h"

namespace kelt::kelt_web_server::presenter {
namespace {

namespace md = kelt::kelt_core::metadata;

// json::Marshal is the reference here, so the records gather the input where separately written
// text could drift from it: quotes, markup characters, control characters, invalid UTF-8, empty
// strings and nested dependencies.
TEST(ListWriter, WritesTheCodecsBytes) {
  Pkg plain;
  plain.Id = "a";
  Pkg full;
  full.Id = "b/\"quoted\"\\";
  full.Version = "1.0.0";
  full.Label = "<tag> & \u2028 line\nbreak\ttab \x01 caf\xc3\xa9";
  full.Description = "bad utf8 \xff\xfe end";
  // The keys are given out of order, one needs escaping and one is empty, so both key order and
  // key text have to match the codec's.
  full.KeltPropertyMap = {{"z", "last"}, {"a&b", "<first>"}, {"", ""}};
  full.Installations = {"x", ""};
  full.Dependencies = {plain, plain};
  // Dependencies holds copies, so marking the second one leaves plain itself unchanged for the
  // lists below.
  full.Dependencies[1].Virtual = true;
  full.Dependencies[1].RestrictedType = "portal";
  full.Installed = full.Hidden = true;
  full.ContactUrl = "https://example.test/?a=1&b=2";
  const std::vector<std::vector<Pkg>> lists = {{plain}, {full, plain, full}};
  for (const auto& list : lists) EXPECT_EQ(ListJSON(list), json::Marshal(list));
  EXPECT_EQ(ListJSON(std::vector<Pkg>{}), "[]");

  ZeSDK sdk{"sdk", "S", "d", {full}};
  EXPECT_EQ(ListJSON(std::vector<ZeSDK>{sdk}), json::Marshal(std::vector<ZeSDK>{sdk}));

  md::UpdatePkg u;
  u.UpdatedPkg = std::make_shared<md::LocalPackage>();
  u.UpdatedPkg->Id = "c";
  u.UpdatedPkg->Version = "2.0.0";
  md::RunningPackage r;
  r.Id = "d";
  r.Processes = {{42, "prog"}};
  // The second record is default-made, so its UpdatedPkg is unset and must still come out as the
  // codec writes it.
  EXPECT_EQ(ListJSON(std::vector<md::UpdatePkg>{u, {}}),
            json::Marshal(std::vector<md::UpdatePkg>{u, {}}));
  EXPECT_EQ(ListJSON(std::vector<md::RunningPackage>{r}),
            json::Marshal(std::vector<md::RunningPackage>{r}));

  EXPECT_EQ(
      ListSuccessResponse({plain}).Json(),
      R"({"data":)" + json::Marshal(std::vector<Pkg>{plain}) + R"(,"error":null,"status":true})");
  EXPECT_EQ(ListSuccessResponse({}).Json(), R"({"data":[],"error":null,"status":true})");

  // The package list's reply written in parts gives the envelope's bytes, however many parts
  // the list falls into.
  std::vector<Pkg> many;
  // The length is past kListParts whatever its value; indexes 0, 3, 6 and so on take full, so long
  // and short records mix.
  for (int i = 0; i < 3 * static_cast<int>(kListParts) + 5; ++i)
    many.push_back(i % 3 ? plain : full);
  // The fourth list is one record short of kListParts and the last is well beyond it, so both
  // sides of that count are tried.
  for (const auto& list :
       {std::vector<Pkg>{}, std::vector<Pkg>{full}, std::vector<Pkg>{plain, full},
        std::vector<Pkg>(many.begin(), many.begin() + kListParts - 1), many})
    EXPECT_EQ(ListSuccessJson(list), ListSuccessResponse(list).Json()) << list.size();
}

}  // namespace
}  // namespace kelt::kelt_web_server::presenter
