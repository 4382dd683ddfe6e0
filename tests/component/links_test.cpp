// Each connection's own route and worker: credentials go only where that
// connection's route goes, a script call never waits for the other
// connection's network, and release ends a worker's wait at once. The races
// between the owner's reads and the workers' writes run under the sanitizer
// builds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/component/fixture.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;
using Events = std::vector<std::string>;

// A proxy for one server name only; every other server is reached directly
// (a bypass list, no_proxy, a PAC's DIRECT).
class ProxyFor : public ProxySettingsSource {
 public:
  ProxyFor(std::string server, int32_t proxyPort)
      : m_server(std::move(server)), m_proxy("127.0.0.1:" + std::to_string(proxyPort)) {}
  bool Read(const std::string& serverHost, ProxySettings& settings) override {
    settings.enabled = serverHost == m_server;
    settings.server = m_proxy;
    return true;
  }

 private:
  std::string m_server, m_proxy;
};

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The interactive server reached directly at 127.0.0.1, the broadcast one
// (named 127.0.0.2) through an authenticating proxy's tunnel.
struct SplitRoutes {
  LoopbackServer server;
  LoopbackServer proxy;
  EventLog log;
  std::unique_ptr<CComponentMethods> c;

  SplitRoutes() {
    proxy.AnswerTunnels();
    c = MakeComponent(log, ComponentOptions()
                               .Multi()
                               .Proxy(std::make_shared<ProxyFor>("127.0.0.2", proxy.Port()))
                               .Credentials("trader", "s3cret"));
    // Drops are reconnected at once.
    c->GetSession().Core().SetReconnectPolicy(BackoffPolicy{1, 1, 10000});
    c->setOCDetails(Variant::Str("127.0.0.1"), Variant::Str(server.PortText()),
                    Variant::Str("127.0.0.2"), Variant::Str("9002"), Variant::Str(""),
                    Variant::Str(""));
  }
};

TEST(Links, CredentialsGoOnlyToTheProxyOfTheRouteThatHasOne) {
  SplitRoutes s;
  ASSERT_EQ(s.log.Events(), (Events{"connect true", "connect true"}));
  ASSERT_TRUE(s.proxy.WaitForReceived(0, 1));
  EXPECT_NE(s.proxy.Received(0).find("CONNECT 127.0.0.2:9002 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(s.proxy.Received(0).find("Proxy-Authorization: Basic dHJhZGVyOnMzY3JldA==\r\n"),
            std::string::npos);

  Variant result;
  s.c->sendRequest(Variant::Str("1=logon"), &result);
  EXPECT_EQ(result.intValue, 0);
  ASSERT_TRUE(s.server.WaitForReceived(0, 1));
  ASSERT_TRUE(
      WaitUntil([&] { return s.server.Received(0).find("\r\n\r\n") != std::string::npos; }));
  EXPECT_EQ(s.server.Received(0).find("Proxy-Authorization"), std::string::npos)
      << s.server.Received(0);
}

// The broadcast worker reconnects through a proxy that accepts and then
// says nothing: its attempt waits for the tunnel's answer. The script's
// request on the interactive connection does not wait for it, and release
// ends the wait at once.
TEST(Links, NoCallWaitsForTheOtherConnectionsSilentProxy) {
  SplitRoutes s;
  ASSERT_EQ(s.log.Events(), (Events{"connect true", "connect true"}));
  s.proxy.AnswerTunnels("");  // silent from now on
  s.proxy.Close(0);
  ASSERT_TRUE(s.proxy.WaitForConnections(2));
  ASSERT_TRUE(WaitUntil([&] { return s.proxy.Received(1).find("\r\n\r\n") != std::string::npos; }));

  const Clock::time_point sent = Clock::now();
  Variant result;
  s.c->sendRequest(Variant::Str("1=order"), &result);
  EXPECT_EQ(result.intValue, 0);
  EXPECT_LT(MillisecondsSince(sent), 2000);
  EXPECT_TRUE(s.c->GetSession().GetLink(LinkId::Broadcast).ReconnectBusy());

  const Clock::time_point released = Clock::now();
  s.c.reset();
  EXPECT_LT(MillisecondsSince(released), 2000);
}

// While both workers reconnect again and again, the owner reads snapshots,
// polls the socket itself and sends tunnel requests: every piece of state a
// worker writes has one owner at a time (the sanitizer builds check).
TEST(Links, OwnerCallsBesideReconnectingWorkers) {
  LoopbackServer server;
  EventLog log;
  auto c = MakeComponent(log, ComponentOptions().Multi().Count(1000));
  c->GetSession().Core().SetReconnectPolicy(BackoffPolicy{1, 2, 10000});
  c->setOCDetails(Variant::Str("localhost"), Variant::Str(server.PortText()),
                  Variant::Str("localhost"), Variant::Str(server.PortText()), Variant::Str(""),
                  Variant::Str(""));
  ASSERT_TRUE(server.WaitForConnections(2));
  server.SetCloseOnAccept(true);
  server.Close(0);
  server.Close(1);
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(300);
  size_t reads = 0;
  while (Clock::now() < until) {
    const SessionSnapshot snapshot = c->GetSnapshot();
    reads += snapshot.Of(LinkId::Broadcast).endpoint.Host().size();
    Variant data, connect;
    c->ReceiveData(&data);
    c->SendConnect(&connect);
    c->PumpEvents();
  }
  EXPECT_GT(reads, 0u);
  EXPECT_GT(server.Connections(), 4u);
}

}  // namespace
}  // namespace corvane::test
