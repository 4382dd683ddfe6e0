// The request format, byte for byte: the request line with STX and the
// unescaped message, the fixed header lines, the proxy authorization line only
// for proxy flag 1 with credentials, and the host without a port; and the
// CONNECT request for a proxy tunnel.
#include "send/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

const std::string kHeaders =
    "Accept: /*\r\n"
    "Accept-Language: en-us\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; .NET CLR 1.0.3705)\r\n";

std::string Expected(const std::string& host, const std::string& message,
                     const std::string& proxyLine) {
  return "Get http://" + host + "/\x02" + message + " HTTP/1.1\r\n" + kHeaders + proxyLine +
         "Host: " + host + "\r\nConnection: Keep-Alive\r\n\r\n";
}

TEST(BuildHttpRequest, ExactBytes) {
  struct Case {
    const char* name;
    std::string host;
    std::string message;
    int32_t proxyEnable;
    bool credentials;
    std::string auth;
    std::string proxyLine;
  };
  const std::string auth = "dXNlcjpwYXNz";  // user:pass
  const std::string authLine = "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n";
  const Case cases[] = {
      {"logon", "10.1.2.3", "1=logon|2=user|3=secret", 0, false, "", ""},
      {"empty message", "10.1.2.3", "", 0, false, "", ""},
      {"spaces and specials kept", "srv.example", "a b  c|%20|/?#&=\x7f\xe9", 0, false, "", ""},
      {"credentials, direct connection", "10.1.2.3", "x=1", 0, true, auth, ""},
      {"proxy without credentials", "10.1.2.3", "x=1", 1, false, auth, ""},
      {"proxy with credentials", "10.1.2.3", "x=1", 1, true, auth, authLine},
      {"proxy flag other than 1", "10.1.2.3", "x=1", 2, true, auth, ""},
      {"proxy flag -1", "10.1.2.3", "x=1", -1, true, auth, ""},
      {"empty credentials text", "h", "x", 1, true, "", "Proxy-Authorization: Basic \r\n"},
      {"empty host", "", "x", 0, false, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildHttpRequest(c.host, c.message, c.proxyEnable, c.credentials, c.auth),
              Expected(c.host, c.message, c.proxyLine))
        << c.name;
  }
}

TEST(BuildHttpRequest, LiteralLogonRequest) {
  // Written out once in full, independent of the helper above.
  const std::string expected =
      "Get http://192.168.0.10/\x02"
      "70=1|1=abc HTTP/1.1\r\n"
      "Accept: /*\r\n"
      "Accept-Language: en-us\r\n"
      "Accept-Encoding: gzip, deflate\r\n"
      "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; .NET CLR 1.0.3705)\r\n"
      "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
      "Host: 192.168.0.10\r\n"
      "Connection: Keep-Alive\r\n"
      "\r\n";
  EXPECT_EQ(BuildHttpRequest("192.168.0.10", "70=1|1=abc", 1, true, "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="),
            expected);
}

// A message or host that would end a line makes no request at all: it could
// otherwise add header lines, or a second request to another host, to what a
// proxy or the server reads. Other bytes (tab, STX, DEL) stay in the line.
TEST(BuildHttpRequest, NothingThatEndsALineGetsIn) {
  struct Case {
    std::string host, message;
    bool built;
  } cases[] = {
      {"h", std::string("70=1\0hidden", 11), false},
      {"h", "x\r\nHost: elsewhere", false},
      {"h", "x HTTP/1.1\n\nGet http://other:25/ HTTP/1.1", false},
      {"h", "x\r", false},
      {"h\r\nX-Injected: 1", "x", false},
      {"h other", "x", false},
      {"h", "tab\there|\x02second|\x7f", true},
  };
  for (const Case& c : cases) {
    const std::string request = BuildHttpRequest(c.host, c.message, 1, false, "", 9001);
    EXPECT_EQ(!request.empty(), c.built) << c.message;
    EXPECT_EQ(BuildConnectRequest(c.host, 9001, "").empty(), !FitsHostName(c.host));
  }
}

// A request to the proxy itself (no tunnel) names the server's port, as a
// proxy needs, unless it is 80; a request to the server never does.
TEST(BuildHttpRequest, TheProxyIsToldTheServersPort) {
  EXPECT_EQ(BuildHttpRequest("srv.example", "m", 1, false, "", 9001)
                .substr(0, std::string("Get http://srv.example:9001/\x02m HTTP/1.1\r\n").size()),
            "Get http://srv.example:9001/\x02m HTTP/1.1\r\n");
  EXPECT_NE(BuildHttpRequest("srv.example", "m", 1, false, "", 9001)
                .find("\r\nHost: srv.example:9001\r\n"),
            std::string::npos);
  EXPECT_EQ(BuildHttpRequest("srv.example", "m", 1, false, "", 80),
            Expected("srv.example", "m", ""));
  EXPECT_EQ(BuildHttpRequest("srv.example", "m", 0, false, "", 9001),
            Expected("srv.example", "m", ""));
}

TEST(BuildHttpRequest, HeaderBlockIsWellFormed) {
  const std::string request = BuildHttpRequest("host", "m", 1, true, "YWI=");
  // Exactly one empty line, at the end; no body; no zero byte; every line ends in CR LF.
  EXPECT_EQ(request.find("\r\n\r\n"), request.size() - 4);
  EXPECT_EQ(request.find('\0'), std::string::npos);
  size_t lines = 0;
  for (size_t pos = 0; pos < request.size();) {
    const size_t end = request.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = request.substr(pos, end - pos);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    pos = end + 2;
    ++lines;
  }
  EXPECT_EQ(lines, 9u);  // request line, 7 headers, empty line
  EXPECT_EQ(request.find("Content-Length"), std::string::npos);
  EXPECT_EQ(request.find(":80"), std::string::npos);
}

TEST(BuildHttpRequest, LongMessage) {
  const std::string message(100000, 'q');
  const std::string request = BuildHttpRequest("h", message, 0, false, "");
  EXPECT_EQ(request, Expected("h", message, ""));
}

// The CONNECT request: "Accept: */*" (not the GET request's "/*"), the
// authorization line always (even with empty credentials), and host:port both
// as the target and in Host. The bytes are written out in full per case.
TEST(BuildConnectRequest, ExactBytes) {
  struct Case {
    const char* name;
    std::string host;
    int32_t port;
    std::string auth;
    std::string expected;
  };
  const Case cases[] = {
      {"loopback", "127.0.0.1", 4321, "dXNlcjpwYXNz",
       "CONNECT 127.0.0.1:4321 HTTP/1.1\r\n"
       "Accept: */*\r\n"
       "Accept-Language: en-us\r\n"
       "Accept-Encoding: gzip, deflate\r\n"
       "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; .NET CLR 1.0.3705)\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
       "Host: 127.0.0.1:4321\r\n"
       "Connection: Keep-Alive\r\n"
       "\r\n"},
      {"host name, empty credentials", "feed.example", 80, "",
       "CONNECT feed.example:80 HTTP/1.1\r\n"
       "Accept: */*\r\n"
       "Accept-Language: en-us\r\n"
       "Accept-Encoding: gzip, deflate\r\n"
       "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; .NET CLR 1.0.3705)\r\n"
       "Proxy-Authorization: Basic \r\n"
       "Host: feed.example:80\r\n"
       "Connection: Keep-Alive\r\n"
       "\r\n"},
      // The port is written as the component holds it, out of range or not.
      {"port as held", "h", -1, "YQ==",
       "CONNECT h:-1 HTTP/1.1\r\n"
       "Accept: */*\r\n"
       "Accept-Language: en-us\r\n"
       "Accept-Encoding: gzip, deflate\r\n"
       "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; .NET CLR 1.0.3705)\r\n"
       "Proxy-Authorization: Basic YQ==\r\n"
       "Host: h:-1\r\n"
       "Connection: Keep-Alive\r\n"
       "\r\n"},
      {"empty host, port 0", "", 0, "x",
       "CONNECT :0 HTTP/1.1\r\n"
       "Accept: */*\r\n"
       "Accept-Language: en-us\r\n"
       "Accept-Encoding: gzip, deflate\r\n"
       "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; .NET CLR 1.0.3705)\r\n"
       "Proxy-Authorization: Basic x\r\n"
       "Host: :0\r\n"
       "Connection: Keep-Alive\r\n"
       "\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildConnectRequest(c.host, c.port, c.auth), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace corvane
