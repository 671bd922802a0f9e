// Unit tests of the proxy's pure parts: the pconfig reader, HTTP head parsing
// and rewriting, body framing, the chunked-body scanner and the SOCKS5 request
// bytes. The end-to-end behaviour (real clients, a real SOCKS server) is tested
// by proxy_e2e.py against the built program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "http.h"
#include "socks.h"

using namespace polipo;

namespace {

struct ConfigCase {
  const char* text;
  bool ok;
  const char* errorPart;  // expected in the error, or in the first warning when ok
};

TEST(PolipoConfig, TableOfFiles) {
  const ConfigCase cases[] = {
      {"proxyAddress = \"127.0.0.1\"\nproxyPort = 8123\nsocksParentProxy = \"127.0.0.1:10060\"\nsocksProxyType = socks5\n", true, nullptr},
      {"# comment\n\n  socksParentProxy = 127.0.0.1:10060   # trailing\r\n", true, nullptr},
      {"socksParentProxy = 127.0.0.1:10060\nfancyFeature = 3\n", true, "unknown setting \"fancyFeature\""},
      {"socksParentProxy = 127.0.0.1:10060\nproxyPort = 70000\n", false, "pconfig:2: proxyPort: bad value \"70000\""},
      {"socksParentProxy = 127.0.0.1:10060\nproxyPort = 0\n", false, "proxyPort"},
      {"socksParentProxy = 127.0.0.1:10060\nproxyPort = 81x\n", false, "proxyPort"},
      {"socksParentProxy = 127.0.0.1:10060\nproxyAddress = 0.0.0.0\n", false, "loopback"},
      {"socksParentProxy = 127.0.0.1:10060\nproxyAddress = 192.168.1.1\n", false, "loopback"},
      {"socksParentProxy = 127.0.0.1\n", false, "socksParentProxy"},
      {"socksParentProxy = 127.0.0.1:10060\nsocksProxyType = socks4a\n", false, "only socks5"},
      {"socksParentProxy = \"127.0.0.1:10060\n", false, "unterminated"},
      {"socksParentProxy 127.0.0.1:10060\n", false, "pconfig:1: expected"},
      {"proxyPort = 8000\n", false, "socksParentProxy is not set"},
      {"socksParentProxy = 127.0.0.1:10060\nclientTimeout = 2m\nverbose = maybe\n", false, "verbose"},
  };
  for (const auto& c : cases) {
    ProxyConfig cfg;
    ConfigResult r = ParseConfig(c.text, "pconfig", cfg);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
      EXPECT_EQ(r.error.find('\n'), std::string::npos);
    } else if (c.errorPart) {
      ASSERT_EQ(r.warnings.size(), 1u);
      EXPECT_NE(r.warnings[0].find(c.errorPart), std::string::npos) << r.warnings[0];
    } else {
      EXPECT_TRUE(r.warnings.empty());
    }
  }
}

TEST(PolipoConfig, ValuesLand) {
  ProxyConfig cfg;
  auto r = ParseConfig("proxyAddress = ::1\nproxyPort = 9000\nsocksParentProxy = \"[::1]:1080\"\n"
                       "clientTimeout = 2m\nserverTimeout = 5\nverbose = true\n",
                       "p", cfg);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(cfg.proxyAddress, "::1");
  EXPECT_EQ(cfg.proxyPort, 9000);
  EXPECT_EQ(cfg.socksParentHost, "::1");
  EXPECT_EQ(cfg.socksParentPort, 1080);
  EXPECT_EQ(cfg.clientTimeout, 120);
  EXPECT_EQ(cfg.serverTimeout, 5);
  EXPECT_TRUE(cfg.verbose);
}

TEST(PolipoConfig, MissingFileIsAnError) {
  ProxyConfig cfg;
  auto r = LoadConfigFile("/nonexistent/pconfig", cfg);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("cannot read"), std::string::npos);
}

struct RequestCase {
  const char* head;
  int status;  // 0: parses
};

TEST(PolipoHttp, RequestHeads) {
  std::string manyFields = "GET http://a/ HTTP/1.1\r\n";
  for (int i = 0; i < 300; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  manyFields += "\r\n";
  const RequestCase cases[] = {
      {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", 0},
      {"GET http://example.com/ HTTP/1.0\n\n", 0},
      {"GET http://example.com/ HTTP/2.0\r\n\r\n", 400},
      {"GET  http://example.com/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://example.com/\r\n\r\n", 400},
      {"G(T http://example.com/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://example.com/ HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"GET http://example.com/ HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", 400},
      {"GET http://example.com/ HTTP/1.1\r\nno colon\r\n\r\n", 400},
      {manyFields.c_str(), 431},
  };
  for (const auto& c : cases) {
    RequestHead req;
    std::string error;
    EXPECT_EQ(ParseRequestHead(c.head, req, error), c.status) << c.head;
  }
}

TEST(PolipoHttp, FindHeadEnd) {
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nA: b\r\n\r\nbody"), 24u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\nA: b\n\nbody"), 21u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nA: b\r\n"), 0u);
}

struct TargetCase {
  const char* target;
  bool ok;
  const char* host;
  int port;
  const char* path;
};

TEST(PolipoHttp, AbsoluteTargets) {
  const TargetCase cases[] = {
      {"http://example.com", true, "example.com", 80, "/"},
      {"HTTP://Example.com:8080/a?b=c", true, "Example.com", 8080, "/a?b=c"},
      {"http://example.com?q", true, "example.com", 80, "/?q"},
      {"http://[::1]:81/x#frag", true, "::1", 81, "/x"},
      {"http://10.0.0.1/", true, "10.0.0.1", 80, "/"},
      {"https://example.com/", false, "", 0, ""},
      {"/relative", false, "", 0, ""},
      {"http://user:pw@example.com/", false, "", 0, ""},
      {"http://example.com:0/", false, "", 0, ""},
      {"http://example.com:99999/", false, "", 0, ""},
      {"http://exa%mple.com/", false, "", 0, ""},
      {"http:///path", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    Target t;
    std::string error;
    ASSERT_EQ(ParseAbsoluteTarget(c.target, t, error), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.path, c.path);
  }
  Target t;
  std::string error;
  EXPECT_TRUE(ParseAuthorityTarget("example.com:443", t, error));
  EXPECT_EQ(t.port, 443);
  EXPECT_TRUE(ParseAuthorityTarget("[::1]:8443", t, error));
  EXPECT_EQ(t.host, "::1");
  EXPECT_FALSE(ParseAuthorityTarget("example.com", t, error));
}

struct FramingCase {
  const char* head;
  bool ok;
  BodyKind kind;
  uint64_t length;
};

TEST(PolipoHttp, RequestFraming) {
  const FramingCase cases[] = {
      {"POST http://a/ HTTP/1.1\r\nContent-Length: 10\r\n\r\n", true, BodyKind::Length, 10},
      {"POST http://a/ HTTP/1.1\r\nContent-Length: 10\r\nContent-Length: 10\r\n\r\n", true, BodyKind::Length, 10},
      {"POST http://a/ HTTP/1.1\r\nContent-Length: 10, 11\r\n\r\n", false, BodyKind::None, 0},
      {"POST http://a/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, BodyKind::None, 0},
      {"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, BodyKind::Chunked, 0},
      {"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, BodyKind::None, 0},
      {"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", false, BodyKind::None, 0},
      {"POST http://a/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", false, BodyKind::None, 0},
      {"GET http://a/ HTTP/1.1\r\n\r\n", true, BodyKind::None, 0},
  };
  for (const auto& c : cases) {
    RequestHead req;
    std::string error;
    ASSERT_EQ(ParseRequestHead(c.head, req, error), 0);
    Framing f;
    ASSERT_EQ(RequestFraming(req, f, error), c.ok) << c.head;
    if (c.ok) {
      EXPECT_EQ(f.kind, c.kind) << c.head;
      EXPECT_EQ(f.length, c.length);
    }
  }
}

TEST(PolipoHttp, ResponseFraming) {
  struct Case {
    const char* method;
    const char* head;
    BodyKind kind;
  } cases[] = {
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", BodyKind::Length},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", BodyKind::None},
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n", BodyKind::None},
      {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", BodyKind::None},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", BodyKind::Chunked},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", BodyKind::UntilClose},
      {"GET", "HTTP/1.0 200 OK\r\n\r\n", BodyKind::UntilClose},
  };
  for (const auto& c : cases) {
    ResponseHead resp;
    std::string error;
    ASSERT_TRUE(ParseResponseHead(c.head, resp, error)) << c.head;
    Framing f;
    ASSERT_TRUE(ResponseFraming(c.method, resp, f, error));
    EXPECT_EQ(f.kind, c.kind) << c.head;
  }
  ResponseHead resp;
  std::string error;
  EXPECT_FALSE(ParseResponseHead("HTTP/1.1 20 OK\r\n\r\n", resp, error));
  EXPECT_FALSE(ParseResponseHead("ICY 200 OK\r\n\r\n", resp, error));
}

TEST(PolipoHttp, UpstreamRequestDropsHopByHopAndAddsVia) {
  RequestHead req;
  std::string error;
  ASSERT_EQ(ParseRequestHead("GET http://Example.com:8080/p?q HTTP/1.0\r\nHost: wrong\r\n"
                             "Connection: keep-alive, X-Secret\r\nX-Secret: 1\r\nProxy-Connection: keep-alive\r\n"
                             "Keep-Alive: timeout=5\r\nProxy-Authorization: Basic eA==\r\nTE: trailers\r\n"
                             "Upgrade: websocket\r\nVia: 1.1 other\r\nAccept: */*\r\n\r\n",
                             req, error),
            0);
  Target t;
  ASSERT_TRUE(ParseAbsoluteTarget(req.target, t, error));
  std::string out = BuildUpstreamRequest(req, t);
  EXPECT_EQ(out,
            "GET /p?q HTTP/1.1\r\nHost: Example.com:8080\r\nVia: 1.1 other\r\nAccept: */*\r\nVia: 1.0 polipo\r\n\r\n");
}

TEST(PolipoHttp, ClientResponseConnectionField) {
  ResponseHead resp;
  std::string error;
  ASSERT_TRUE(ParseResponseHead("HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n"
                                "Transfer-Encoding: chunked\r\nKeep-Alive: timeout=3\r\n\r\n",
                                resp, error));
  EXPECT_EQ(BuildClientResponse(resp, 1, true, true),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nVia: 1.1 polipo\r\n\r\n");
  EXPECT_EQ(BuildClientResponse(resp, 0, false, false), "HTTP/1.1 200 OK\r\nVia: 1.1 polipo\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", resp, error));
  EXPECT_EQ(BuildClientResponse(resp, 0, true, true),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nVia: 1.1 polipo\r\nConnection: keep-alive\r\n\r\n");
}

TEST(PolipoHttp, ErrorResponseIsComplete) {
  std::string r = BuildErrorResponse(502, "SOCKS5 reply 5 (connection refused)", false);
  size_t head = FindHeadEnd(r);
  ASSERT_GT(head, 0u);
  EXPECT_EQ(r.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u);
  EXPECT_NE(r.find("Content-Length: " + std::to_string(r.size() - head)), std::string::npos);
  EXPECT_NE(r.find("connection refused", head), std::string::npos);
}

TEST(PolipoChunked, WholeBodyByteByByteAndAtOnce) {
  const std::string body = "5\r\nhello\r\n1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: t\r\n\r\n";
  const std::string next = "GET http://a/ HTTP/1.1\r\n\r\n";
  const std::string all = body + next;
  ChunkedScanner whole;
  std::vector<std::pair<size_t, size_t>> ranges;
  EXPECT_EQ(whole.Feed(all.data(), all.size(), &ranges), body.size());
  EXPECT_TRUE(whole.Done());
  std::string payload;
  for (auto& r : ranges) payload += all.substr(r.first, r.second);
  EXPECT_EQ(payload, "helloabcdefghijklmnopqrstuvwxyz");

  ChunkedScanner bytes;
  size_t used = 0;
  for (size_t i = 0; i < all.size() && !bytes.Done(); ++i) used += bytes.Feed(all.data() + i, 1);
  EXPECT_TRUE(bytes.Done());
  EXPECT_EQ(used, body.size());
}

TEST(PolipoChunked, MalformedBodiesFail) {
  const char* bad[] = {"zz\r\n", "5\r\nhelloXX", "\r\n", "10000000000000000\r\n", "5\rX"};
  for (const char* b : bad) {
    ChunkedScanner s;
    s.Feed(b, std::strlen(b));
    EXPECT_TRUE(s.Failed()) << b;
  }
  std::string longTrailers = "0\r\n" + std::string(20000, 'x');
  ChunkedScanner s;
  s.Feed(longTrailers.data(), longTrailers.size());
  EXPECT_TRUE(s.Failed());
}

TEST(PolipoSocks, ConnectRequestCarriesNamesAsNames) {
  EXPECT_EQ(SocksGreeting(), (std::vector<uint8_t>{5, 1, 0}));
  EXPECT_EQ(SocksConnectRequest("www.example.com", 443),
            (std::vector<uint8_t>{5, 1, 0, 3, 15, 'w', 'w', 'w', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o',
                                  'm', 0x01, 0xbb}));
  EXPECT_EQ(SocksConnectRequest("127.0.0.1", 80), (std::vector<uint8_t>{5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
  auto v6 = SocksConnectRequest("::1", 8080);
  ASSERT_EQ(v6.size(), 22u);
  EXPECT_EQ(v6[3], 4);
  EXPECT_EQ(v6[19], 1);
  EXPECT_TRUE(SocksConnectRequest(std::string(256, 'a'), 80).empty());
  const uint8_t reply[5] = {5, 0, 0, 3, 9};
  EXPECT_EQ(SocksReplyRemainder(reply), 11);
  EXPECT_NE(SocksReplyText(5).find("connection refused"), std::string::npos);
}

}  // namespace
