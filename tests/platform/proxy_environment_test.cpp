// The POSIX proxy-settings source: which variable wins, what is left of a
// proxy URL, and which interactive hosts no_proxy exempts.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/proxy_settings.h"
#include "tests/connection/loopback.h"

namespace corvane::test {
namespace {

const char* const kVariables[] = {"http_proxy", "HTTP_PROXY", "all_proxy",
                                  "ALL_PROXY",  "no_proxy",   "NO_PROXY"};

// Sets exactly the given proxy variables for one test and restores the
// environment afterwards.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      const char* old = std::getenv(name);
      m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : m_saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> m_saved;
};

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
       {{"http_proxy", ""}, {"ALL_PROXY", "socks://all:1080"}},
       "h",
       true,
       true,
       "all:1080"},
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

// The environment drives a real attempt: through the named proxy with the
// tunnel request, or directly when no_proxy exempts the server.
TEST(ProxyEnvironmentSource, DrivesTheConnection) {
  LoopbackServer proxy;
  LoopbackServer server;
  struct Case {
    const char* what;
    std::string noProxy;
    bool throughProxy;
  } cases[] = {
      {"proxy", "", true},
      {"exempt", "localhost,127.0.0.1", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    std::map<std::string, std::string> environment = {
        {"http_proxy", "http://someone:else@127.0.0.1:" + proxy.PortText() + "/"}};
    if (!test.noProxy.empty()) environment["no_proxy"] = test.noProxy;
    ProxyEnvironment scope(environment);
    EventLog log;
    auto c =
        MakeComponent(log, ComponentOptions().Proxy(SystemProxySettingsSource()).Credentials());
    ASSERT_TRUE(c);
    const size_t proxyBefore = proxy.Connections();
    const size_t serverBefore = server.Connections();
    EXPECT_EQ(Connect(*c, server.Port()), 0);
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"connect true"}));
    auto snapshot = c->GetSnapshot();
    EXPECT_EQ(snapshot.proxyEnable, test.throughProxy ? 1 : 0);
    if (test.throughProxy) {
      EXPECT_EQ(snapshot.proxyPort, proxy.Port());
      ASSERT_TRUE(proxy.WaitForConnections(proxyBefore + 1));
      const std::string head = "CONNECT 127.0.0.1:" + server.PortText() + " HTTP/1.1\r\n";
      ASSERT_TRUE(proxy.WaitForReceived(proxyBefore, head.size()));
      EXPECT_EQ(proxy.Received(proxyBefore).rfind(head, 0), 0u);
    } else {
      EXPECT_TRUE(server.WaitForConnections(serverBefore + 1));
      EXPECT_EQ(proxy.Connections(), proxyBefore);
    }
  }
}

}  // namespace
}  // namespace corvane::test

#endif  // _WIN32
