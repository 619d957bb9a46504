#include "kelt_core/metadata/install_ref.h"

#include <gtest/gtest.h>

#include <string>

namespace kelt::kelt_core::metadata {
namespace {

// "id=.. v=.. user=.. channel=.. |q" or "error: ...".
std::string Describe(const std::pair<InstallRef, Error>& r) {
  if (r.second) return "error: " + r.second.Message();
  const InstallRef& p = r.first;
  std::string out = "[" + p.text + "] id=" + p.id;
  if (!p.version.empty()) out += " v=" + p.version;
  if (!p.user.empty()) out += " user=" + p.user;
  if (!p.channel.empty()) out += " channel=" + p.channel;
  for (const auto& q : p.qualifiers) out += " |" + q;
  return out;
}

TEST(InstallRef, PartsOrTheFirstFault) {
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"a/1.0@u/c|force|prerelease",
       "[a/1.0@u/c|force|prerelease] id=a v=1.0 user=u channel=c "
       "|force |prerelease"},
      {" \tpkg@me|tool-requires \n", "[pkg@me|tool-requires] id=pkg user=me |tool-requires"},
      {"a/~1.2", "[a/~1.2] id=a v=~1.2"},
      // The parts after "@" are identifiers, each checked by itself.
      {"a@/c", "error: invalid package ref \"a@/c\": empty identifier"},
      {"a@u/c#",
       "error: invalid package ref \"a@u/c#\": identifier contains invalid character '#'"},
      {"a$/1.0",
       "error: invalid package ref \"a$/1.0\": identifier contains invalid character '$'"},
      // The character is quoted as one: escaped when it is a control byte, whole when it
      // takes several bytes, and a byte that is no character as U+FFFD.
      {"a\x1b[2J",
       "error: invalid package ref \"a\\x1b[2J\": identifier contains invalid character "
       "'\\x1b'"},
      {"caf\xc3\xa9",
       "error: invalid package ref \"caf\xc3\xa9\": identifier contains invalid character "
       "'\xc3\xa9'"},
      {"a@u\xff",
       "error: invalid package ref \"a@u\\xff\": identifier contains invalid character "
       "'\xef\xbf\xbd'"},
      {"it's", "error: invalid package ref \"it's\": identifier contains invalid character '\\''"},
      // The user/channel is checked before a missing id is.
      {"@u#", "error: invalid package ref \"@u#\": identifier contains invalid character '#'"},
      // Qualifiers come first, in order.
      {"/x|lts",
       "error: invalid package ref \"/x|lts\": unknown qualifier \"lts\" (allowed: "
       "prerelease, force, tool-requires)"},
      {"a/1.0.",
       "error: invalid package ref \"a/1.0.\": invalid version \"1.0.\": empty "
       "segment"},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(ParseInstallRef(c.ref)), c.want) << c.ref;
}

}  // namespace
}  // namespace kelt::kelt_core::metadata
