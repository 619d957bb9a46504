#include "base/url.h"

#include <gtest/gtest.h>

namespace kelt::url {

TEST(Url, ParseAndString) {
  auto [u, err] = Parse("HTTPS://user:pw@host:8443/a/b%20c?q=1#frag");
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.host, "host:8443");
  EXPECT_EQ(u.Hostname(), "host");
  EXPECT_EQ(u.path, "/a/b%20c");
  EXPECT_EQ(u.PathUnescaped(), "/a/b c");
  EXPECT_EQ(u.LastPathElement(), "b c");
  EXPECT_EQ(u.String(), "https://user:pw@host:8443/a/b%20c?q=1#frag");
  EXPECT_EQ(u.Redacted(), "https://host:8443/a/b%20c");
  EXPECT_EQ(u.WithoutPassword(), "https://user:xxxxx@host:8443/a/b%20c?q=1#frag");

  auto [f, ferr] = Parse("file:///home/u/my%20distro.json");
  ASSERT_TRUE(ferr.ok());
  EXPECT_FALSE(f.HasHost());
  EXPECT_EQ(f.PathUnescaped(), "/home/u/my distro.json");
  EXPECT_EQ(f.String(), "file:///home/u/my%20distro.json");

  struct Bad {
    const char* in;
    const char* want;
  };
  Bad bad[] = {
      {":x", "parse \":x\": missing protocol scheme"},
      {"a:b/c:d", ""},  // a scheme with an opaque part is fine
      {"ab:c", ""},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      // Even a URL that does not parse keeps its password and query out of the message.
      {"https://u:pw@h:x/a?sig=1",
       "parse \"https://u:xxxxx@h:x/a\": invalid port \":x\" after host"},
      {"https://u:p@w@[::1/a", "parse \"https://u:xxxxx@[::1/a\": missing ']' in host"},
  };
  for (const auto& b : bad) EXPECT_EQ(Parse(b.in).second.Message(), b.want) << b.in;
}

// The one form in which URLs reach messages, whether or not they parse.
TEST(Url, RedactTextDropsCredentialsEvenFromUnparsableText) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@host/a/b?sig=1#f", "https://host/a/b"},
      {"https://user:pw@host:x/a?sig=1", "https://host:x/a"},
      {"https://us@er:p@w@[::1/a?q", "https://[::1/a"},
      {"not a url %zz?q=1", "not a url %zz"},
      {"/plain/path", "/plain/path"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactText(in), want) << in;
}

// Texts a library composed: a password may stand there unencoded, "@" and blanks included.
TEST(Url, ScrubSecretsReplacesUserInformationAndKnownSecrets) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  const Case cases[] = {
      {"Unsupported proxy syntax in 'http://alice:p@ss@proxy:3128'",
       {},
       "Unsupported proxy syntax in 'http://***@proxy:3128'"},
      {"Could not resolve proxy: http://alice:pa ss@proxy:3128/",
       {},
       "Could not resolve proxy: http://***@proxy:3128/"},
      {"no URL here, user@example.com", {}, "no URL here, user@example.com"},
      {"a https://h/p?x=1 b", {}, "a https://h/p?x=1 b"},
      {"said s1gnature and p@ss twice: p@ss", {"p@ss", "s1gnature"}, "said *** and *** twice: ***"},
      {"two https://a:b@h1/ and ftp://c@h2", {}, "two https://***@h1/ and ftp://***@h2"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubSecrets(c.text, c.secrets), c.want) << c.text;
  auto [u, err] = Parse("https://tok%40en@h/x?sig=abc123");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(ScrubSecrets("tok@en tok%40en sig=abc123", SecretsOf(u)), "*** *** ***");
}

TEST(Url, ResolveReference) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  Case cases[] = {
      {"https://h/d/distro.json", "sites/a/site.json", "https://h/d/sites/a/site.json"},
      {"https://h/d/sites/a/site.json", "pkg.zip", "https://h/d/sites/a/pkg.zip"},
      {"https://h/d/x.json?s=1", "", "https://h/d/x.json?s=1"},
      {"https://h/d/x.json", "../up/p.zip", "https://h/up/p.zip"},
      {"https://h/d/x.json", "/abs/p.zip", "https://h/abs/p.zip"},
      {"https://h/d/x.json", "//other/p.zip", "https://other/p.zip"},
      {"https://h/d/x.json", "https://o/p.zip", "https://o/p.zip"},
      {"file:///r/distro.json", "sites/s.json", "file:///r/sites/s.json"},
      {"https://h/a/b/c", "../../../../g", "https://h/g"},
      {"https://h/a/b", "./", "https://h/a/"},
  };
  for (const auto& c : cases) {
    auto [b, e1] = Parse(c.base);
    auto [r, e2] = Parse(c.ref);
    ASSERT_TRUE(e1.ok() && e2.ok());
    EXPECT_EQ(ResolveReference(b, r).String(), c.want) << c.base << " + " << c.ref;
  }
}

}  // namespace kelt::url
