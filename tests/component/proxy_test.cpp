// Proxy use: how the reported settings become the proxy endpoint, the exact
// CONNECT bytes a fake proxy receives, SendConnect, and a real tinyproxy with
// Basic authentication through which the data flows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/component/fixture.h"
#include "tests/component/tinyproxy.h"
#include "tests/platform/proxy_environment_scope.h"

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace corvane::test {
namespace {

using Events = std::vector<std::string>;

std::string ConnectRequest(const std::string& target, const std::string& auth) {
  return "CONNECT " + target +
         " HTTP/1.1\r\n"
         "Accept: */*\r\n"
         "Accept-Language: en-us\r\n"
         "Accept-Encoding: gzip, deflate\r\n"
         "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; .NET CLR 1.0.3705)\r\n"
         "Proxy-Authorization: Basic " +
         auth + "\r\nHost: " + target + "\r\nConnection: Keep-Alive\r\n\r\n";
}

// The settings a source reports, as the component takes them before an
// attempt (ConnectToServer makes one attempt without a tunnel request).
TEST(ReadProxySettings, RulesOverTheReportedSettings) {
  LoopbackServer proxy;
  const std::string port = proxy.PortText();
  struct Case {
    const char* what;
    bool readable;
    bool enabled;
    std::string server;
    int32_t proxyEnable;
    std::string proxyIp;
    int32_t proxyPort;
    bool reachesProxy;
  } cases[] = {
      {"unreadable: direct", false, true, "127.0.0.1:" + port, -1, "", 0, false},
      {"disabled with a server: direct", true, false, "127.0.0.1:" + port, 0, "", 0, false},
      {"address and port", true, true, "127.0.0.1:" + port, 1, "127.0.0.1", proxy.Port(), true},
      {"a long value is read whole", true, true,
       "127.0.0.1:" + port + "          ;https=127.0.0.1:1;ftp=127.0.0.1:2", 1, "127.0.0.1",
       proxy.Port(), true},
      // A proxy without a port from 1 to 65535 fails the attempt: neither
      // its low bits nor the digits of its address are a port.
      {"a port past five digits", true, true, "127.0.0.1:0000000000" + port, 1, "", 0, false},
      {"no port", true, true, "127.0.0.1", 1, "", 0, false},
  };
  LoopbackServer server;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    EventLog log;
    auto source = std::make_shared<FixedProxySource>(test.readable, test.enabled, test.server);
    auto c = MakeComponent(log, ComponentOptions().Count(-1).Proxy(source));
    ASSERT_TRUE(c);
    Variant result;
    c->SetServerDetails(Variant::Str("127.0.0.1"), Variant::I4(server.Port()), Variant::I4(0),
                        Variant::I4(1), &result);
    const size_t proxyBefore = proxy.Connections();
    const size_t serverBefore = server.Connections();
    c->ConnectToServer(&result);
    auto s = c->GetSnapshot();
    EXPECT_EQ(s.Of(LinkId::Interactive).route.proxyEnable, test.proxyEnable);
    EXPECT_EQ(s.Of(LinkId::Interactive).route.proxyHost, test.proxyIp);
    EXPECT_EQ(s.Of(LinkId::Interactive).route.proxyPort, test.proxyPort);
    EXPECT_EQ(source->Hosts(), (std::vector<std::string>{"127.0.0.1"}));
    if (test.reachesProxy) {
      EXPECT_EQ(result.intValue, 0);
      EXPECT_TRUE(proxy.WaitForConnections(proxyBefore + 1));
    } else if (test.proxyEnable != 1) {
      EXPECT_EQ(result.intValue, 0);
      EXPECT_TRUE(server.WaitForConnections(serverBefore + 1));
    } else {
      EXPECT_EQ(result.intValue, -1);
    }
  }
}

TEST(ProxyTunnel, ConnectBytesExact) {
  LoopbackServer proxy;
  proxy.AnswerTunnels();
  EventLog log;
  auto c = MakeComponent(log, ComponentOptions().Proxy(ProxyAt(proxy.Port())).Credentials());
  ASSERT_TRUE(c);
  EXPECT_EQ(Connect(*c, 4321), 0);
  EXPECT_EQ(log.Events(), (Events{"connect true"}));
  const std::string expected = ConnectRequest("127.0.0.1:4321", "dXNlcjpwYXNz");
  ASSERT_TRUE(proxy.WaitForReceived(0, expected.size()));
  EXPECT_EQ(proxy.Received(0), expected);
}

// The request is sent whole however long the credentials make it.
TEST(ProxyTunnel, LongConnectRequestSentWhole) {
  LoopbackServer proxy;
  proxy.AnswerTunnels();
  EventLog log;
  const std::string user(600, 'u');
  auto c =
      MakeComponent(log, ComponentOptions().Proxy(ProxyAt(proxy.Port())).Credentials(user, "pw"));
  ASSERT_TRUE(c);
  Connect(*c, 4321);
  const std::string auth(c->GetSnapshot().settings->proxyAuth.View());
  EXPECT_GT(auth.size(), 800u);
  const std::string expected = ConnectRequest("127.0.0.1:4321", auth);
  ASSERT_GT(expected.size(), 359u);
  ASSERT_TRUE(proxy.WaitForReceived(0, expected.size()));
  EXPECT_EQ(proxy.Received(0), expected);
}

TEST(ProxyTunnel, NoCredentialsNoConnectRequest) {
  LoopbackServer proxy;
  EventLog log;
  auto c = MakeComponent(log, ComponentOptions().Proxy(ProxyAt(proxy.Port())));
  ASSERT_TRUE(c);
  Connect(*c, 4321);
  EXPECT_EQ(log.Events(), (Events{"connect true"}));
  ASSERT_TRUE(proxy.WaitForConnections(1));
  Variant result;
  EXPECT_EQ(c->SendConnect(&result), kS_OK);
  EXPECT_EQ(result.intValue, 0);
  // A request afterwards is the first thing the proxy sees; the proxy reads
  // it itself, so it names the server's port (else the proxy goes to 80).
  c->sendRequest(Variant::Str("1=2"), &result);
  EXPECT_EQ(result.intValue, 0);
  ASSERT_TRUE(WaitUntil([&] { return proxy.Received(0).find("\r\n\r\n") != std::string::npos; }));
  EXPECT_EQ(proxy.Received(0).rfind("Get http://127.0.0.1:4321/\x02"
                                    "1=2 HTTP/1.1\r\n",
                                    0),
            0u);
  EXPECT_NE(proxy.Received(0).find("\r\nHost: 127.0.0.1:4321\r\n"), std::string::npos);
}

// Without credentials no tunnel is asked for, so there is no proxy's answer
// to skip: the first response on the connection is the server's logon
// response, passed on by the proxy.
TEST(ProxyTunnel, NoCredentialsTheFirstResponseIsTheServers) {
  LoopbackServer proxy;
  EventLog log;
  auto c = MakeComponent(log, ComponentOptions().Proxy(ProxyAt(proxy.Port())));
  ASSERT_TRUE(c);
  Connect(*c, 4321);
  ASSERT_TRUE(proxy.WaitForConnections(1));
  ASSERT_TRUE(proxy.Send(0, Response({"70=10000", "1=quote"})));
  EXPECT_TRUE(WaitUntil([&] {
    c->PumpEvents();
    return log.Events().size() >= 3;
  }));
  EXPECT_EQ(log.Events(),
            (Events{"connect true", "auth true|10000|Logon success", "data 1=quote"}));
}

// The proxy's answer arrives while the codec flags still hold their reset
// values (compression and encryption on). The attempt takes it, so the
// server's logon response that follows the first request is delivered, not
// mistaken for the answer.
TEST(ProxyTunnel, AnswerBeforeTheFirstRequestUnderTheResetCodecFlags) {
  LoopbackServer proxy;
  EventLog log;
  auto c = MakeComponent(log, ComponentOptions().Proxy(ProxyAt(proxy.Port())).Credentials());
  ASSERT_TRUE(c);
  // Any argument but a boolean turns a codec flag on.
  c->setCompression(Variant::I4(1));
  c->setEncryption(Variant::I4(1));
  proxy.AnswerTunnels(
      "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n");
  ASSERT_EQ(Connect(*c, 4321), 0);
  const std::string request = ConnectRequest("127.0.0.1:4321", "dXNlcjpwYXNz");
  ASSERT_TRUE(proxy.WaitForConnections(1));
  ASSERT_TRUE(proxy.WaitForReceived(0, request.size()));
  // The reader reads what arrives at once; give it the time to.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Variant result;
  c->sendRequest(Variant::Str("1=logon"), &result);
  ASSERT_EQ(result.intValue, 0);
  ASSERT_TRUE(proxy.Send(0, Response({"70=10000", "1=quote"})));
  EXPECT_TRUE(WaitUntil([&] {
    c->PumpEvents();
    return log.Events().size() >= 3;
  }));
  EXPECT_EQ(log.Events(),
            (Events{"connect true", "auth true|10000|Logon success", "data 1=quote"}));
}

// The broadcast connection asks the proxy for the broadcast server on its own
// socket; the interactive tunnel carries nothing but its own request.
TEST(ProxyTunnel, BroadcastTunnelOnItsOwnSocket) {
  LoopbackServer proxy;
  proxy.AnswerTunnels();
  EventLog log;
  auto c =
      MakeComponent(log, ComponentOptions().Multi().Proxy(ProxyAt(proxy.Port())).Credentials());
  ASSERT_TRUE(c);
  c->setOCDetails(Variant::Str("127.0.0.1"), Variant::Str("4321"), Variant::Str("127.0.0.2"),
                  Variant::Str("4322"), Variant::Str(""), Variant::Str(""));
  EXPECT_EQ(log.Events(), (Events{"connect true", "connect true"}));
  const std::string first = ConnectRequest("127.0.0.1:4321", "dXNlcjpwYXNz");
  const std::string second = ConnectRequest("127.0.0.2:4322", "dXNlcjpwYXNz");
  ASSERT_TRUE(proxy.WaitForConnections(2));
  ASSERT_TRUE(proxy.WaitForReceived(0, first.size()));
  ASSERT_TRUE(proxy.WaitForReceived(1, second.size()));
  EXPECT_EQ(proxy.Received(0), first);
  EXPECT_EQ(proxy.Received(1), second);
}

TEST(SendConnect, Outcomes) {
  LoopbackServer proxy;
  proxy.AnswerTunnels();
  EventLog log;
  // Without a proxy nothing is sent.
  {
    auto c = MakeComponent(log, ComponentOptions().Credentials());
    Variant result;
    EXPECT_EQ(c->SendConnect(&result), kS_OK);
    EXPECT_EQ(result.vt, kVtInt);
    EXPECT_EQ(result.intValue, 0);
  }
  auto c = MakeComponent(log, ComponentOptions().Proxy(ProxyAt(proxy.Port())).Credentials());
  ASSERT_TRUE(c);
  Variant result;
  // The sequence's attempt sends the request by itself.
  c->setOCDetails(Variant::Str("127.0.0.1"), Variant::Str("4321"), Variant::Str(""),
                  Variant::Str("0"), Variant::Str(""), Variant::Str(""));
  ASSERT_TRUE(proxy.WaitForConnections(1));
  ASSERT_TRUE(proxy.WaitForReceived(0, 1));
  // The script's own path: connect, then send the request on demand.
  c->ConnectToServer(&result);
  ASSERT_EQ(result.intValue, 0);
  ASSERT_TRUE(proxy.WaitForConnections(2));
  EXPECT_EQ(c->SendConnect(&result), kS_OK);
  EXPECT_EQ(result.intValue, 0);
  const std::string expected = ConnectRequest("127.0.0.1:4321", "dXNlcjpwYXNz");
  ASSERT_TRUE(proxy.WaitForReceived(1, expected.size()));
  EXPECT_EQ(proxy.Received(1), expected);
}

TEST(SendConnect, FailedSendIsMinusThreeAndFailingHresult) {
  EventLog log;
  auto c = MakeComponent(log, ComponentOptions().Proxy(ProxyAt(RefusedPort())).Credentials());
  ASSERT_TRUE(c);
  Connect(*c, 4321);  // the proxy refuses: a socket that is not connected
  Variant result;
  EXPECT_EQ(c->SendConnect(&result), kHrSendFailed);
  EXPECT_EQ(result.vt, kVtInt);
  EXPECT_EQ(result.intValue, -3);
}

#ifndef _WIN32
TEST_F(TinyproxyTest, TunnelWithBasicAuthCarriesDataBothWays) {
  Tinyproxy proxy("corvane", "s3cret");
  ASSERT_TRUE(proxy.Ready());
  LoopbackServer server;
  EventLog log;
  auto c = MakeComponent(
      log, ComponentOptions().Proxy(ProxyAt(proxy.Port())).Credentials("corvane", "s3cret"));
  ASSERT_TRUE(c);
  EXPECT_EQ(Connect(*c, server.Port()), 0);
  EXPECT_EQ(log.Events(), (Events{"connect true"}));
  // The proxy made the tunnel: the server has a connection from it.
  ASSERT_TRUE(server.WaitForConnections(1));

  // Server to component: the logon response and then data, through the
  // tunnel, after the proxy's own answer.
  ASSERT_TRUE(server.Send(0, Response({"70=10000", "1=quote|2=42"})));
  EXPECT_TRUE(WaitUntil([&] {
    c->PumpEvents();
    return log.Events().size() >= 3;
  }));
  EXPECT_EQ(log.Events(),
            (Events{"connect true", "auth true|10000|Logon success", "data 1=quote|2=42"}));

  // Component to server: the request arrives as it was sent.
  Variant result;
  c->sendRequest(Variant::Str("5=7|8=9"), &result);
  EXPECT_EQ(result.intValue, 0);
  const std::string head =
      "Get http://127.0.0.1/\x02"
      "5=7|8=9 HTTP/1.1\r\n";
  ASSERT_TRUE(WaitUntil([&] { return server.Received(0).find("\r\n\r\n") != std::string::npos; }));
  EXPECT_EQ(server.Received(0).rfind(head, 0), 0u);
  // Inside the tunnel the request reaches the server: the proxy's credentials
  // stay out of it.
  EXPECT_EQ(server.Received(0).find("Proxy-Authorization"), std::string::npos);
}

// Each connection has its own tunnel: the feed reaches the component over
// the broadcast tunnel while the interactive one carries the logon.
TEST_F(TinyproxyTest, BothConnectionsThroughTheProxy) {
  Tinyproxy proxy("corvane", "s3cret");
  ASSERT_TRUE(proxy.Ready());
  LoopbackServer interactive;
  LoopbackServer broadcast;
  EventLog log;
  auto c = MakeComponent(
      log,
      ComponentOptions().Multi().Proxy(ProxyAt(proxy.Port())).Credentials("corvane", "s3cret"));
  ASSERT_TRUE(c);
  c->setOCDetails(Variant::Str("127.0.0.1"), Variant::Str(interactive.PortText()),
                  Variant::Str("127.0.0.1"), Variant::Str(broadcast.PortText()), Variant::Str(""),
                  Variant::Str(""));
  EXPECT_EQ(log.Events(), (Events{"connect true", "connect true"}));
  ASSERT_TRUE(interactive.WaitForConnections(1));
  ASSERT_TRUE(broadcast.WaitForConnections(1));
  ASSERT_TRUE(interactive.Send(0, Response({"70=10000"})));
  ASSERT_TRUE(WaitUntil([&] {
    c->PumpEvents();
    return log.Events().size() >= 3;
  }));
  ASSERT_TRUE(broadcast.Send(0, Response({"9=1", "9=2"})));
  EXPECT_TRUE(WaitUntil([&] {
    c->PumpEvents();
    return log.Events().size() >= 5;
  }));
  EXPECT_EQ(log.Events(), (Events{"connect true", "connect true", "auth true|10000|Logon success",
                                  "data 9=1", "data 9=2"}));
}

TEST_F(TinyproxyTest, NoCredentialsConnectsToTheProxyOnly) {
  Tinyproxy proxy("corvane", "s3cret");
  ASSERT_TRUE(proxy.Ready());
  LoopbackServer server;
  EventLog log;
  auto c = MakeComponent(log, ComponentOptions().Proxy(ProxyAt(proxy.Port())));
  ASSERT_TRUE(c);
  EXPECT_EQ(Connect(*c, server.Port()), 0);
  EXPECT_EQ(log.Events(), (Events{"connect true"}));
  // A request goes to the proxy itself, which refuses it for want of
  // credentials; the server never hears of it.
  Variant result;
  c->sendRequest(Variant::Str("1=2"), &result);
  EXPECT_EQ(result.intValue, 0);
  EXPECT_FALSE(server.WaitForConnections(1, 300));
  // The proxy closes the connection it refused: the drop is reported.
  EXPECT_TRUE(
      WaitUntil([&] { return c->PumpEvents() >= 0 && log.Count("disconnect false") == 1; }));
  EXPECT_EQ(log.Events().front(), "connect true");
}
#endif

#ifndef _WIN32
// The environment drives a real attempt: through the named proxy with the
// tunnel request, or directly when no_proxy exempts the server.
TEST(ProxyEnvironmentSource, DrivesTheConnection) {
  LoopbackServer proxy;
  proxy.AnswerTunnels();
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
    EXPECT_EQ(snapshot.Of(LinkId::Interactive).route.proxyEnable, test.throughProxy ? 1 : 0);
    if (test.throughProxy) {
      EXPECT_EQ(snapshot.Of(LinkId::Interactive).route.proxyPort, proxy.Port());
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

#endif

}  // namespace
}  // namespace corvane::test
