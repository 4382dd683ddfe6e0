// The POSIX proxy-settings source: which variable wins, what is left of a
// proxy URL, and which interactive hosts no_proxy exempts.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/proxy_settings.h"
#include "tests/platform/proxy_environment_scope.h"

namespace corvane::test {
namespace {

struct Case {
  const char* what;
  std::map<std::string, std::string> environment;
  std::string host;
  bool readable;
  bool enabled;
  std::string server;
};

TEST(ProxyEnvironmentSource, VariablesUrlsAndExclusions) {
  const Case cases[] = {
      {"nothing set: direct", {}, "10.0.0.1", true, false, ""},
      {"scheme, user information and path dropped",
       {{"http_proxy", "http://alice:secret@proxy.example:3128/"}},
       "server.example",
       true,
       true,
       "proxy.example:3128"},
      {"upper case alone",
       {{"HTTP_PROXY", "proxy.example:8080"}},
       "h",
       true,
       true,
       "proxy.example:8080"},
      {"lower case before upper case",
       {{"http_proxy", "lower:1"}, {"HTTP_PROXY", "upper:2"}},
       "h",
       true,
       true,
       "lower:1"},
      {"http_proxy before all_proxy",
       {{"all_proxy", "all:1"}, {"HTTP_PROXY", "http:2"}},
       "h",
       true,
       true,
       "http:2"},
      {"empty value counts as unset",
       {{"http_proxy", ""}, {"ALL_PROXY", "http://all:1080"}},
       "h",
       true,
       true,
       "all:1080"},
      // Only HTTP proxies are this component's: a SOCKS or HTTPS proxy is not
      // spoken to as if it were one.
      {"a SOCKS proxy is not used", {{"all_proxy", "socks5://all:1080"}}, "h", true, false, ""},
      {"an HTTPS proxy is not used", {{"http_proxy", "HTTPS://p:443"}}, "h", true, false, ""},
      {"an IPv6 proxy keeps its colons",
       {{"http_proxy", "http://[::1]:3128/"}},
       "h",
       true,
       true,
       "[::1]:3128"},
      {"an IPv6 proxy without a port", {{"http_proxy", "[::1]"}}, "h", true, true, "[::1]:1080"},
      {"no port: the conventional 1080",
       {{"http_proxy", "http://proxy"}},
       "h",
       true,
       true,
       "proxy:1080"},
      {"an '@' in the password",
       {{"http_proxy", "http://u:p@ss@proxy:3128"}},
       "h",
       true,
       true,
       "proxy:3128"},
      {"no host cannot be read", {{"http_proxy", "http://:3128"}}, "h", false, false, ""},
      {"no_proxy names the host",
       {{"http_proxy", "proxy:1"}, {"no_proxy", "other.example, server.example"}},
       "server.example",
       true,
       false,
       ""},
      {"no_proxy domain covers sub-domains",
       {{"http_proxy", "proxy:1"}, {"no_proxy", ".example.com"}},
       "api.Example.com",
       true,
       false,
       ""},
      {"no_proxy domain is not a bare suffix",
       {{"http_proxy", "proxy:1"}, {"no_proxy", "example.com"}},
       "notexample.com",
       true,
       true,
       "proxy:1"},
      {"no_proxy star",
       {{"http_proxy", "proxy:1"}, {"NO_PROXY", "*"}},
       "anything",
       true,
       false,
       ""},
      {"no_proxy network",
       {{"http_proxy", "proxy:1"}, {"no_proxy", "127.0.0.0/8"}},
       "127.0.0.1",
       true,
       false,
       ""},
      {"no_proxy network elsewhere",
       {{"http_proxy", "proxy:1"}, {"no_proxy", "192.168.0.0/16"}},
       "127.0.0.1",
       true,
       true,
       "proxy:1"},
      {"no_proxy entry with a port",
       {{"http_proxy", "proxy:1"}, {"no_proxy", "server.example:9000"}},
       "server.example",
       true,
       false,
       ""},
      {"no_proxy before NO_PROXY",
       {{"http_proxy", "proxy:1"}, {"no_proxy", "a.example"}, {"NO_PROXY", "b.example"}},
       "b.example",
       true,
       true,
       "proxy:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyEnvironment environment(c.environment);
    ProxySettings settings;
    settings.enabled = !c.enabled;
    settings.server = "stale";
    EXPECT_EQ(SystemProxySettingsSource()->Read(c.host, settings), c.readable);
    if (!c.readable) continue;
    EXPECT_EQ(settings.enabled, c.enabled);
    EXPECT_EQ(settings.server, c.server);
  }
}

}  // namespace
}  // namespace corvane::test

#endif  // _WIN32
