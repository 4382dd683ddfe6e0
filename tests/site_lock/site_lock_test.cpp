// The site lock's reading of page URLs and of the administrator's list, and
// its verdicts: every case a browser might be talked into reading
// differently is refused.
#include "com/site_lock.h"

#include <gtest/gtest.h>

namespace corvane::com {
namespace {

TEST(SiteLockTest, OriginOfAUrl) {
  const struct {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
  } cases[] = {
      {"https://trade.broker.example/app/?x=1#y", "https", "trade.broker.example", 443},
      {"HTTPS://Trade.Broker.EXAMPLE", "https", "trade.broker.example", 443},
      {"http://broker.example:8080/", "http", "broker.example", 8080},
      {"https://broker.example:/", "https", "broker.example", 443},
      {"https://broker.example:00443/", "https", "broker.example", 443},
      {"https://broker.example./", "https", "broker.example", 443},
      {"  https://broker.example/ \r\n", "https", "broker.example", 443},
      {"https://[2001:DB8::1]:8443/", "https", "[2001:db8::1]", 8443},
      // The host is after the last '@' of the authority, which ends at the
      // first '/', '\', '?' or '#'.
      {"https://user:pw@broker.example/", "https", "broker.example", 443},
      {"https://broker.example@evil.test/", "https", "evil.test", 443},
      {"https://broker.example:443@evil.test/", "https", "evil.test", 443},
      {"https://a@b@evil.test/", "https", "evil.test", 443},
      {"https://broker.example/login@evil.test", "https", "broker.example", 443},
      {"https://broker.example#@evil.test", "https", "broker.example", 443},
      {"https://broker.example?@evil.test", "https", "broker.example", 443},
      {"https://evil.test\\@broker.example/", "https", "evil.test", 443},
      {"https:\\\\broker.example\\app", "https", "broker.example", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<Origin> origin = ParseOrigin(c.url);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->scheme, c.scheme);
    EXPECT_EQ(origin->host, c.host);
    EXPECT_EQ(origin->port, c.port);
  }
}

TEST(SiteLockTest, UrlsWithoutAnOrigin) {
  for (const char* url : {"",
                          "about:blank",
                          "file:///C:/pages/page.html",
                          "javascript:alert(1)",
                          "ftp://broker.example/",
                          "res://ieframe.dll/",
                          "broker.example",
                          "//broker.example/",
                          "https:broker.example",
                          "https:/broker.example",
                          "https://",
                          "https://:443/",
                          "https://user@/",
                          "https://broker.example:65536/",
                          "https://broker.example:44a/",
                          "https://broker.example:-1/",
                          "https://a:1:2/",
                          "https://broker.exa mple/",
                          "https://broker.exa\tmple.evil.test/",
                          "https://broker.example\n.evil.test/",
                          "https://br\xc3\xb6ker.example/",       // IDN, not in its xn-- form
                          "https://broker.\xd0\xb5xample/",       // a Cyrillic look-alike letter
                          "https://broker.example%2eevil.test/",  // browsers decode it
                          "https://broker..example/",
                          "https://.broker.example/",
                          "https://broker.example../",
                          "https://*.broker.example/",
                          "https://[::1/",
                          "https://[::1]x/",
                          "https://[::g]/"}) {
    EXPECT_FALSE(ParseOrigin(url).has_value()) << url;
  }
}

TEST(SiteLockTest, ListMatching) {
  const AllowList list = AllowList::Parse(
      "https://trade.broker.example; *.broker.example ;http://intranet.broker.example:8080;"
      "https://trade.broker.example:8443/");
  ASSERT_EQ(list.size(), 4u);
  ASSERT_TRUE(list.Ignored().empty());
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://trade.broker.example/app/index.html", true},
      {"https://TRADE.Broker.Example/", true},
      {"https://trade.broker.example:443/", true},
      {"https://trade.broker.example:8443/", true},
      {"https://trade.broker.example:9443/", false},
      {"http://trade.broker.example/", false},  // https: does not admit http:
      {"https://trade.broker.test/", false},
      {"https://other.example/", false},
      // *.broker.example: a label or more in front, https, port 443.
      {"https://quotes.broker.example/", true},
      {"https://a.b.broker.example/", true},
      {"https://xn--brker-gra.broker.example/", true},
      {"https://broker.example/", false},
      {"http://quotes.broker.example/", false},
      {"https://quotes.broker.example:8443/", false},
      // Look-alikes.
      {"https://broker.example.evil.test/", false},
      {"https://trade.broker.example.evil.test/", false},
      {"https://evilbroker.example/", false},
      {"https://trade.broker.example@evil.test/", false},
      {"https://evil.test\\@trade.broker.example/", false},
      {"https://evil.test?.broker.example/", false},
      {"https://br\xc3\xb6ker.broker.example/", false},
      // http only where an entry says so, and on its port.
      {"http://intranet.broker.example:8080/", true},
      {"http://intranet.broker.example/", false},
      {"https://intranet.broker.example:8080/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.Allows(c.url), c.allowed) << c.url;
}

TEST(SiteLockTest, MalformedEntriesAreIgnored) {
  const AllowList list = AllowList::Parse(
      "https://ok.example;ftp://bad.example;https://bad.example/path;*;*.;a*.example;"
      "https://*.*.example;bad.example:0;bad.example:70000;bad.example:;https://[::1]:8443;"
      "*.[::1];http//bad.example;https://user@bad.example;;  ; \tspaced.example \t;"
      "two words.example;bad.example?q");
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.Ignored(), (std::vector<std::string>{
                                "ftp://bad.example", "https://bad.example/path", "*", "*.",
                                "a*.example", "https://*.*.example", "bad.example:0",
                                "bad.example:70000", "bad.example:", "*.[::1]", "http//bad.example",
                                "https://user@bad.example", "two words.example", "bad.example?q"}));
  EXPECT_TRUE(list.Allows("https://ok.example/"));
  EXPECT_TRUE(list.Allows("https://spaced.example/"));
  EXPECT_TRUE(list.Allows("https://[::1]:8443/"));
  EXPECT_FALSE(list.Allows("https://bad.example/"));
  EXPECT_FALSE(list.Allows("https://bad.example:70000/"));
}

TEST(SiteLockTest, Verdicts) {
  const AllowList list = AllowList::Parse("https://trade.broker.example");
  const AllowList nothingValid = AllowList::Parse("*;ftp://trade.broker.example");
  const AllowList empty = AllowList::Parse("");
  const struct {
    const char* what;
    const AllowList* list;
    std::optional<std::string_view> url;
    SiteVerdict verdict;
  } cases[] = {
      {"no list: any page", nullptr, "https://evil.test/", SiteVerdict::kNoList},
      {"no list, no document", nullptr, std::nullopt, SiteVerdict::kNoList},
      {"no document", &list, std::nullopt, SiteVerdict::kNoDocument},
      {"listed", &list, "https://trade.broker.example/", SiteVerdict::kListed},
      {"not listed", &list, "https://evil.test/", SiteVerdict::kNotListed},
      {"a document whose URL could not be read", &list, "", SiteVerdict::kNotListed},
      {"a list of malformed entries admits no page", &nothingValid, "https://trade.broker.example/",
       SiteVerdict::kNotListed},
      {"an empty list admits no page", &empty, "https://trade.broker.example/",
       SiteVerdict::kNotListed},
      {"an empty list, no document", &empty, std::nullopt, SiteVerdict::kNoDocument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SiteVerdict verdict = JudgeSite(c.list, c.url);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(SiteAllowed(verdict), c.verdict != SiteVerdict::kNotListed);
  }
}

}  // namespace
}  // namespace corvane::com
