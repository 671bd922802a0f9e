// Unit tests of the proxy's pure parts: the pconfig reader, HTTP head parsing
// and rewriting, body framing, the chunked-body scanner and the SOCKS5 request
// bytes. The end-to-end behaviour (real clients, a real SOCKS server) is tested
// by proxy_e2e.py against the built program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "control.h"
#include "guard.h"
#include "http.h"
#include "lan.h"
#include "socks.h"

using namespace polipo;

namespace {

// One row: a file's text and what ParseConfig must make of it. An accepted row with a null
// errorPart must give no warnings, and one with a text must give exactly one warning holding that
// text.
struct ConfigCase {
  const char* text;
  bool ok;
  const char* errorPart;  // expected in the error, or in the first warning when ok
};

TEST(PolipoConfig, TableOfFiles) {
  // The refused rows cover ports out of range (0 and 70000) or with trailing letters, listening
  // addresses that are not loopback, a parent without a port, an open quote and a line without an
  // equals sign. An unknown setting is milder: the file is still accepted, with a warning.
  const ConfigCase cases[] = {
      {"proxyAddress = \"127.0.0.1\"\nproxyPort = 8123\n"
       "socksParentProxy = \"127.0.0.1:10060\"\nsocksProxyType = socks5\n",
       true, nullptr},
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
      {"socksParentProxy = 127.0.0.1:10060\nlanConnections = 0\n", false, "lanConnections"},
      {"socksParentProxy = 127.0.0.1:10060\nlanPeerConnections = x\n", false, "lanPeerConnections"},
      {"socksParentProxy = 127.0.0.1:10060\nlanTunnelTimeout = 0\n", false, "lanTunnelTimeout"},
      {"socksParentProxy = 127.0.0.1:10060\nidleTimeout = 2d\n", false, "idleTimeout"},
  };
  for (const auto& c : cases) {
    // A fresh ProxyConfig for each row, so that a socksParentProxy read from one row cannot stand
    // in for one missing in a later row.
    ProxyConfig cfg;
    // The second argument is the name put in front of messages, with a line number counted from 1:
    // the bad port on the second line of its text is reported as "pconfig:2: proxyPort: ...".
    ConfigResult r = ParseConfig(c.text, "pconfig", cfg);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
      // An error must stay on one line, although the text it complains about contains line breaks.
      EXPECT_EQ(r.error.find('\n'), std::string::npos);
    } else if (c.errorPart) {
      // Stops the test here when the count is wrong, because the next line reads warnings[0].
      ASSERT_EQ(r.warnings.size(), 1u);
      EXPECT_NE(r.warnings[0].find(c.errorPart), std::string::npos) << r.warnings[0];
    } else {
      EXPECT_TRUE(r.warnings.empty());
    }
  }
}

// Gives settings a value and reads them back from the struct, so a setting that is accepted but
// stored in the wrong field shows up. Durations are held in seconds whatever unit the file used.
TEST(PolipoConfig, ValuesLand) {
  ProxyConfig cfg;
  auto r = ParseConfig(
      "proxyAddress = ::1\nproxyPort = 9000\nsocksParentProxy = \"[::1]:1080\"\n"
      "clientTimeout = 2m\nserverTimeout = 5\nverbose = true\n"
      "lanConnections = 40\nlanPeerConnections = 8\nlanTunnelTimeout = 1m\nidleTimeout = 15m\n",
      "p", cfg);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(cfg.proxyAddress, "::1");
  EXPECT_EQ(cfg.proxyPort, 9000);
  ASSERT_EQ(cfg.socksParents.size(), 1u);
  // The brackets only separate an IPv6 address from its port: "[::1]:1080" must land as host "::1"
  // and port 1080.
  EXPECT_EQ(cfg.socksParents[0].host, "::1");
  EXPECT_EQ(cfg.socksParents[0].port, 1080);
  // "2m" is 2 * 60 = 120 seconds, while the bare "5" of serverTimeout stays 5.
  EXPECT_EQ(cfg.clientTimeout, 120);
  EXPECT_EQ(cfg.serverTimeout, 5);
  EXPECT_TRUE(cfg.verbose);
  EXPECT_EQ(cfg.lanConnections, 40);
  EXPECT_EQ(cfg.lanPeerConnections, 8);
  EXPECT_EQ(cfg.lanTunnelTimeout, 60);
  EXPECT_EQ(cfg.idleTimeout, 900);
  EXPECT_EQ(ProxyConfig().idleTimeout, 600);  // ten minutes when not set
}

TEST(PolipoConfig, ByteOrderMarkIsSkipped) {
  ProxyConfig cfg;
  // The three bytes stand directly before the first name. If they stuck to it, proxyPort would
  // become an unknown setting, giving a warning and leaving the port unset. The literal works
  // because "p" is not a hexadecimal digit; a name starting with a to f would be drawn into the
  // last escape.
  auto r = ParseConfig("\xEF\xBB\xBFproxyPort = 9001\nsocksParentProxy = 127.0.0.1:1080\n", "p", cfg);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(cfg.proxyPort, 9001);
}

// A file that cannot be read must be reported as a failure and not be taken for an empty
// configuration.
TEST(PolipoConfig, MissingFileIsAnError) {
  ProxyConfig cfg;
  auto r = LoadConfigFile("/nonexistent/pconfig", cfg);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("cannot read"), std::string::npos);
}

struct RequestCase {
  // The head is passed whole, blank line included; the status is what ParseRequestHead returns, an
  // HTTP status code for a head it refuses.
  const char* head;
  int status;  // 0: parses
};

TEST(PolipoHttp, RequestHeads) {
  // Built before the table because the last row keeps a pointer into this string. Changing the
  // string after that row is made could leave the pointer dangling.
  std::string manyFields = "GET http://a/ HTTP/1.1\r\n";
  // 300 fields are more than the parser takes, which must answer 431 and not the 400 used for bad
  // syntax.
  for (int i = 0; i < 300; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  manyFields += "\r\n";
  // Bare line feeds are accepted as line ends, as in the second row. Two blanks in the request
  // line, a blank before a field's colon, a folded line and a field without a colon are all
  // refused with 400.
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

// The result is the offset just after the blank line, where the body starts: 14 + 2 for the
// request line, 4 + 2 for the field and 2 for the blank line make 24, and with bare line feeds 14
// + 1 + 4 + 1 + 1 make 21. Zero means that the head is not complete yet.
TEST(PolipoHttp, FindHeadEnd) {
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nA: b\r\n\r\nbody"), 24u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\nA: b\n\nbody"), 21u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nA: b\r\n"), 0u);
}

// A head arriving in pieces is found wherever the pieces are cut, when each
// search starts where the one before stopped.
TEST(PolipoHttp, FindHeadEndResumes) {
  // The three heads end their lines with CRLF, with bare LF, and with a mix in which LF is
  // followed by CRLF.
  for (std::string head :
       {"GET / HTTP/1.1\r\nA: b\r\n\r\n", "GET / HTTP/1.1\nA: b\n\n", "GET / HTTP/1.1\r\nA: b\n\r\n"}) {
    for (size_t cut = 1; cut < head.size(); ++cut) {
      // The second cut may equal the first, which stands for a read that brought nothing new.
      for (size_t cut2 = cut; cut2 < head.size(); ++cut2) {
        // The number of bytes earlier searches have already seen. It is handed back so that a long
        // head arriving slowly is not searched from its start each time.
        size_t scanned = 0;
        size_t found = 0;
        for (size_t have : {cut, cut2, head.size()}) {
          // The blank line can straddle a cut: when the read ends between its CR and its LF, one
          // LF is all that lies beyond scanned. The search must therefore still take into account
          // what came just before that point.
          found = FindHeadEnd(std::string_view(head).substr(0, have), scanned);
          scanned = have;
          if (found) break;
        }
        // Nothing follows the blank line in these heads, so the one right answer is the full
        // length. An end found too early would also leave the loop and fail here.
        EXPECT_EQ(found, head.size()) << head << " cut at " << cut << "," << cut2;
      }
    }
  }
}

struct TargetCase {
  const char* target;
  // Host, port and path are compared just for the rows that parse; the refused rows hold fillers.
  bool ok;
  const char* host;
  int port;
  const char* path;
};

TEST(PolipoHttp, AbsoluteTargets) {
  // A missing port becomes 80, a missing path becomes "/", and a query without a path gets a slash
  // before it. The scheme matches in any case, the host keeps its own, and a fragment is dropped
  // since it has no meaning to a server. Login data in the address, an empty host and ports 0 and
  // 99999 are refused.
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
  // The authority form is the host and port of a CONNECT request. It has no scheme to take a
  // default port from, so a bare "example.com" must fail.
  EXPECT_TRUE(ParseAuthorityTarget("example.com:443", t, error));
  EXPECT_EQ(t.port, 443);
  EXPECT_TRUE(ParseAuthorityTarget("[::1]:8443", t, error));
  EXPECT_EQ(t.host, "::1");
  EXPECT_FALSE(ParseAuthorityTarget("example.com", t, error));
}

struct FramingCase {
  const char* head;
  // False when the head itself parses but its body length cannot be told; kind and length are then
  // not compared.
  bool ok;
  BodyKind kind;
  uint64_t length;
};

TEST(PolipoHttp, RequestFraming) {
  // A length that could be read in two ways is refused, because proxy and server might then
  // disagree on where the next request starts. Two equal Content-Length fields count as one, "10,
  // 11" does not, and Transfer-Encoding next to Content-Length is an error in a request.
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
    // All of these heads must pass the parser, so that a refusal in this test comes from
    // RequestFraming.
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
  // The method belongs to the request being answered. It matters because a reply to HEAD may state
  // a Content-Length of 5 and still carry no body.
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
  // Replies are judged less strictly than requests: chunked wins over a Content-Length beside it,
  // and a coding that does not end in chunked is read until the server closes.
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
  // This head parses, yet chunked applied twice has no valid framing, so it is ResponseFraming
  // that must refuse it.
  ASSERT_TRUE(ParseResponseHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", resp, error));
  Framing twice;
  EXPECT_FALSE(ResponseFraming("GET", resp, twice, error));
  // A status needs three digits, and the line must start with an HTTP version.
  EXPECT_FALSE(ParseResponseHead("HTTP/1.1 20 OK\r\n\r\n", resp, error));
  EXPECT_FALSE(ParseResponseHead("ICY 200 OK\r\n\r\n", resp, error));
}

TEST(PolipoHttp, UpstreamRequestDropsHopByHopAndAddsVia) {
  RequestHead req;
  std::string error;
  // X-Secret is an ordinary field that must go because the Connection field names it. The Host
  // field contradicts the target on purpose: what goes out is taken from the target, port 8080
  // included.
  ASSERT_EQ(ParseRequestHead("GET http://Example.com:8080/p?q HTTP/1.0\r\nHost: wrong\r\n"
                             "Connection: keep-alive, X-Secret\r\nX-Secret: 1\r\nProxy-Connection: keep-alive\r\n"
                             "Keep-Alive: timeout=5\r\nProxy-Authorization: Basic eA==\r\nTE: trailers\r\n"
                             "Upgrade: websocket\r\nVia: 1.1 other\r\nAccept: */*\r\n\r\n",
                             req, error),
            0);
  Target t;
  ASSERT_TRUE(ParseAbsoluteTarget(req.target, t, error));
  // A default Framing stands for a request without a body, so no framing line may appear in the
  // output.
  std::string out = BuildUpstreamRequest(req, t, Framing());
  // The whole text is compared, which fixes the order too: Host first, then the kept fields as
  // they came, then the proxy's own Via. That Via names the client's version, 1.0, while the
  // request line goes out as 1.1.
  EXPECT_EQ(out,
            "GET /p?q HTTP/1.1\r\nHost: Example.com:8080\r\nVia: 1.1 other\r\nAccept: */*\r\nVia: 1.0 polipo\r\n\r\n");
}

// Every relayed head carries exactly the framing the proxy reads the body by:
// parsed back, it gives the same framing.
TEST(PolipoHttp, RelayedFramingParsesBackToTheFramingUsed) {
  struct Case {
    const char* head;
    // The client's HTTP/1.x minor version. A 1.0 client does not know chunked coding, so it
    // decides whether the body can be relayed as it is.
    int clientMinor;
    const char* expectFraming;  // the one framing line expected, or "" for none
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 1, "Transfer-Encoding: chunked"},
      {"HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 6\r\n\r\n", 1, "Content-Length: 6"},
      {"HTTP/1.1 200 OK\r\nConnection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n", 1,
       "Transfer-Encoding: chunked"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10, 10\r\n\r\n", 1, "Content-Length: 10"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\ncontent-length: 4\r\n\r\n", 1, "Content-Length: 4"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1, "Content-Length: 0"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 1, "Transfer-Encoding: gzip, chunked"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, ""},
      {"HTTP/1.0 200 OK\r\n\r\n", 1, ""},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 1, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 1, "Transfer-Encoding: gzip"},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 1, ""},
  };
  // In the HTTP/1.0 row with a Transfer-Encoding, the field is not believed: the body runs until
  // the close, and the field must be left out of the relayed head.
  for (const auto& c : cases) {
    ResponseHead resp;
    std::string error;
    ASSERT_TRUE(ParseResponseHead(c.head, resp, error)) << c.head;
    Framing used;
    ASSERT_TRUE(ResponseFraming("GET", resp, used, error)) << c.head;
    // A chunked body for a 1.0 client has to be unpacked, and then just the end of the connection
    // can mark its end. That is why the call below passes the opposite of dechunk for keeping the
    // connection.
    bool dechunk = used.kind == BodyKind::Chunked && c.clientMinor == 0;
    std::string relayed = BuildClientResponse(resp, used, c.clientMinor, !dechunk, dechunk);
    ResponseHead back;
    // Reads the relayed head as a client would, with the same parser and framing rules that were
    // used for the server's head.
    ASSERT_TRUE(ParseResponseHead(relayed, back, error)) << relayed;
    Framing seen;
    ASSERT_TRUE(ResponseFraming("GET", back, seen, error)) << relayed;
    EXPECT_EQ(seen.kind, dechunk ? BodyKind::UntilClose : used.kind) << relayed;
    EXPECT_EQ(seen.length, used.length) << relayed;
    int framingLines = 0;
    // Each comparison adds 0 or 1, so this counts framing fields. Two equal lengths from the
    // server must leave as one line.
    for (const auto& f : back.fields) framingLines += f.name == "Content-Length" || f.name == "Transfer-Encoding";
    EXPECT_EQ(framingLines, *c.expectFraming ? 1 : 0) << relayed;
    if (*c.expectFraming) {
      // The line end is part of the search, otherwise "Content-Length: 10" would also be found in
      // an unmerged "Content-Length: 10, 10".
      EXPECT_NE(relayed.find(std::string(c.expectFraming) + "\r\n"), std::string::npos) << relayed;
    }
  }
}

TEST(PolipoHttp, UpstreamRequestKeepsTheFramingItSendsBy) {
  RequestHead req;
  std::string error;
  // The client lists Content-Length in Connection, which would normally have it dropped. Without
  // it the server would take the five body bytes for the start of another request, so it must be
  // written again, merged from "5, 5" to "5".
  ASSERT_EQ(ParseRequestHead("POST http://a/ HTTP/1.1\r\nConnection: Content-Length\r\nContent-Length: 5, 5\r\n\r\n",
                             req, error),
            0);
  Target t;
  ASSERT_TRUE(ParseAbsoluteTarget(req.target, t, error));
  Framing f;
  ASSERT_TRUE(RequestFraming(req, f, error));
  EXPECT_EQ(BuildUpstreamRequest(req, t, f),
            "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nVia: 1.1 polipo\r\n\r\n");
}

TEST(PolipoHttp, ClientResponseConnectionField) {
  ResponseHead resp;
  std::string error;
  ASSERT_TRUE(
      ParseResponseHead("HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n"
                        "Transfer-Encoding: chunked\r\nKeep-Alive: timeout=3\r\n\r\n",
                        resp, error));
  const Framing chunked{BodyKind::Chunked, 0};
  // A 1.1 connection persists by default, so keeping it open needs no Connection field. X-Hop is
  // gone because the server's Connection field named it.
  EXPECT_EQ(BuildClientResponse(resp, chunked, 1, true, false),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nVia: 1.1 polipo\r\n\r\n");
  // With the body unpacked, the Transfer-Encoding line has to go as well, and the close that ends
  // the body is announced.
  EXPECT_EQ(BuildClientResponse(resp, chunked, 0, false, true),
            "HTTP/1.1 200 OK\r\nVia: 1.1 polipo\r\nConnection: close\r\n\r\n");
  // Parses into the same object again: the exact comparison below fails if any field of the first
  // head is left behind.
  ASSERT_TRUE(ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", resp, error));
  // A 1.0 client closes unless told otherwise, so here keep-alive is written out. The known length
  // of 0 lets the connection stay open.
  EXPECT_EQ(BuildClientResponse(resp, Framing{BodyKind::Length, 0}, 0, true, false),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nVia: 1.1 polipo\r\nConnection: keep-alive\r\n\r\n");
}

TEST(PolipoHttp, ErrorResponseIsComplete) {
  std::string r = BuildErrorResponse(502, "SOCKS5 reply 5 (connection refused)", false);
  // The end of the head is also the start of the body, used below to measure the body and to
  // search in it. Zero would mean that the blank line is missing.
  size_t head = FindHeadEnd(r);
  ASSERT_GT(head, 0u);
  EXPECT_EQ(r.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u);
  // The stated length must equal the bytes that really follow, or a client on a kept connection
  // would wait for more or cut the text short.
  EXPECT_NE(r.find("Content-Length: " + std::to_string(r.size() - head)), std::string::npos);
  EXPECT_NE(r.find("connection refused", head), std::string::npos);
}

TEST(PolipoChunked, WholeBodyByteByByteAndAtOnce) {
  // Sizes are hexadecimal: 1A is 26, the length of the alphabet, and the extension after the
  // semicolon is skipped. A request follows directly, and the scanner must leave it alone.
  const std::string body = "5\r\nhello\r\n1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: t\r\n\r\n";
  const std::string next = "GET http://a/ HTTP/1.1\r\n\r\n";
  const std::string all = body + next;
  ChunkedScanner whole;
  // Pairs of offset and length within the buffer just fed. They mark the payload in place, without
  // the framing around it.
  std::vector<std::pair<size_t, size_t>> ranges;
  EXPECT_EQ(whole.Feed(all.data(), all.size(), &ranges), body.size());
  EXPECT_TRUE(whole.Done());
  std::string payload;
  for (auto& r : ranges) payload += all.substr(r.first, r.second);
  EXPECT_EQ(payload, "helloabcdefghijklmnopqrstuvwxyz");

  ChunkedScanner bytes;
  size_t used = 0;
  // Feeds one byte at a time without asking for ranges, and stops at Done so that the next
  // request's bytes are not offered.
  for (size_t i = 0; i < all.size() && !bytes.Done(); ++i) used += bytes.Feed(all.data() + i, 1);
  EXPECT_TRUE(bytes.Done());
  EXPECT_EQ(used, body.size());
}

// The payload and the end of a chunked body come out exact wherever the
// reads cut it, including reads that hold framing only: every split point
// into two reads, and one byte a read.
TEST(PolipoChunked, EverySplitPoint) {
  // The bodies mix CRLF with bare LF, put blanks and a quoted value around an extension, and use a
  // letter as a size: A is 10 bytes.
  const std::string bodies[] = {
      "1\r\na\r\n1\r\nb\r\n3;x=y\r\ncde\r\n0\r\n\r\n",
      "2\nhi\n1 ; q=\"r\"\r\n!\r\n0\nX-Sum: 3\n\n",
      "A\r\n0123456789\r\n1\r\nz\r\n0\r\nT: 1\r\nU: 2\r\n\r\n",
  };
  const std::string payloads[] = {"abcde", "hi!", "0123456789z"};
  // Trailers are expected with CRLF even where the body used bare LF, as in the second one. The
  // three arrays go together by index.
  const std::string trailers[] = {"", "X-Sum: 3\r\n", "T: 1\r\nU: 2\r\n"};
  const std::string next = "NEXT";
  for (size_t b = 0; b < 3; ++b) {
    const std::string all = bodies[b] + next;
    // Each number in cuts is the offset in the whole text at which one read ends.
    auto run = [&](const std::vector<size_t>& cuts) {
      // Reads as the proxy makes them: what the scanner took is consumed, the
      // rest stays in front of the next read.
      ChunkedScanner s;
      std::string got, pending;
      size_t at = 0, used = 0;
      for (size_t cut : cuts) {
        pending += all.substr(at, cut - at);
        at = cut;
        std::vector<std::pair<size_t, size_t>> ranges;
        size_t take = s.Feed(pending.data(), pending.size(), &ranges);
        // The ranges refer to pending as it was fed, so the payload is copied out before the erase
        // below moves the bytes.
        for (auto& r : ranges) got += pending.substr(r.first, r.second);
        pending.erase(0, take);
        used += take;
        // Once the body has ended, the bytes still in pending belong to whatever comes next on the
        // connection.
        if (s.Done() || s.Failed()) break;
      }
      EXPECT_TRUE(s.Done());
      EXPECT_EQ(got, payloads[b]);
      EXPECT_EQ(used, bodies[b].size());
      EXPECT_EQ(s.Trailers(), trailers[b]);
    };
    for (size_t cut = 1; cut < all.size(); ++cut) run({cut, all.size()});
    std::vector<size_t> bytes;
    for (size_t i = 1; i <= all.size(); ++i) bytes.push_back(i);
    run(bytes);
  }
}

TEST(PolipoChunked, SizeLines) {
  // Room for the 16 hexadecimal digits of a 64-bit number and a CRLF. No terminating zero is
  // counted on, so the string is built from the returned length.
  char line[18];
  EXPECT_EQ(std::string(line, ChunkSizeLine(0, line)), "0\r\n");
  EXPECT_EQ(std::string(line, ChunkSizeLine(0x1a2, line)), "1a2\r\n");
  EXPECT_EQ(std::string(line, ChunkSizeLine(~0ull, line)), "ffffffffffffffff\r\n");
}

TEST(PolipoChunked, MalformedBodiesFail) {
  // The size with sixteen zeros is 2 to the power of 64, one more than 64 bits hold. Others have
  // no size at all, data that runs past its chunk, a CR without its LF, or trailers that are not
  // proper fields.
  const char* bad[] = {"zz\r\n",
                       "5\r\nhelloXX",
                       "\r\n",
                       "10000000000000000\r\n",
                       "5\rX",
                       "0\r\nno colon\r\n\r\n",
                       "0\r\nBad Name: x\r\n\r\n",
                       "0\r\nX: a\rb\r\n\r\n"};
  for (const char* b : bad) {
    ChunkedScanner s;
    s.Feed(b, std::strlen(b));
    EXPECT_TRUE(s.Failed()) << b;
  }
  // 20000 bytes of a trailer without a line end: the scanner must give up instead of collecting
  // without limit.
  std::string longTrailers = "0\r\n" + std::string(20000, 'x');
  ChunkedScanner s;
  s.Feed(longTrailers.data(), longTrailers.size());
  EXPECT_TRUE(s.Failed());
}

TEST(PolipoSocks, ConnectRequestCarriesNamesAsNames) {
  EXPECT_EQ(SocksGreeting(), (std::vector<uint8_t>{5, 1, 0}));
  // Address type 3 carries the name itself, so it is resolved beyond the SOCKS server and not on
  // this machine. 15 is the length of the name, and port 443 is sent high byte first as 01 bb.
  EXPECT_EQ(SocksConnectRequest("www.example.com", 443),
            (std::vector<uint8_t>{5,   1,   0,   3,   15,  'w', 'w', 'w', '.', 'e',  'x',
                                  'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xbb}));
  EXPECT_EQ(SocksConnectRequest("127.0.0.1", 80), (std::vector<uint8_t>{5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
  auto v6 = SocksConnectRequest("::1", 8080);
  // 4 bytes of header, 16 of address and 2 of port make 22. The address lies at 4 to 19, so the 1
  // of "::1" is at 19.
  ASSERT_EQ(v6.size(), 22u);
  EXPECT_EQ(v6[3], 4);
  EXPECT_EQ(v6[19], 1);
  // The length of a name is sent in one byte, so 255 is the longest. An empty result tells the
  // caller that there is nothing to send.
  EXPECT_TRUE(SocksConnectRequest(std::string(256, 'a'), 80).empty());
  EXPECT_NE(SocksReplyText(5).find("connection refused"), std::string::npos);
}

TEST(PolipoSocks, ReplyParsing) {
  struct Case {
    std::vector<uint8_t> bytes;
    SocksReply result;
    // How many bytes the whole reply takes, as far as can be told yet. It is 5 at first, because
    // the fifth byte is needed to know the length of a name.
    size_t need;
    uint8_t code;
  } cases[] = {
      {{}, SocksReply::Incomplete, 5, 0},
      {{5, 0, 0}, SocksReply::Incomplete, 5, 0},
      {{5, 0, 0, 1, 127}, SocksReply::Incomplete, 10, 0},
      {{5, 0, 0, 1, 127, 0, 0, 1, 0, 80}, SocksReply::Complete, 10, 0},
      {{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, SocksReply::Complete, 10, 5},
      {{5, 0, 0, 3, 9}, SocksReply::Incomplete, 16, 0},
      {{5, 0, 0, 3, 1, 'a', 0, 80}, SocksReply::Complete, 8, 0},
      {{5, 0, 0, 4, 0}, SocksReply::Incomplete, 22, 0},
      {{4, 0}, SocksReply::Malformed, 5, 0},
      {{5, 0, 1}, SocksReply::Malformed, 5, 0},
      {{5, 0, 0, 2, 0}, SocksReply::Malformed, 5, 0},
      {{5, 0, 0, 3, 0}, SocksReply::Malformed, 5, 0},
  };
  // The sizes follow from the address type: 4 + 4 + 2 = 10 for IPv4, 22 for IPv6, and 4 + 1 + 9 +
  // 2 = 16 for a name of 9 bytes. A reply with code 5 is complete, since a refusal is a proper
  // answer. Bad bytes are reported at once, even when the reply is still short.
  for (const auto& c : cases) {
    size_t need = 0;
    uint8_t code = 0;
    EXPECT_EQ(ParseSocksReply(c.bytes.data(), c.bytes.size(), need, code), c.result) << c.bytes.size();
    if (c.result != SocksReply::Malformed) {
      EXPECT_EQ(need, c.need) << c.bytes.size();
    }
    if (c.result == SocksReply::Complete) {
      EXPECT_EQ(code, c.code);
    }
  }
}

}  // namespace

// ---- sharing with the local network ------------------------------------------

struct PeerCase {
  const char* address;
  bool local;  // in the local network's ranges (or loopback)
};

TEST(PolipoLan, TableOfPeerRanges) {
  // Most rows sit on the edges of a range: 172.16 to 172.31 is local and 172.15 and 172.32 are
  // not, and fe80 to febf is link-local while fec0 is not. An IPv4 address wrapped in IPv6 is
  // judged by the IPv4 address inside it.
  const PeerCase cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"11.0.0.1", false},
      {"9.255.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.0", false},
      {"192.168.0.1", true},
      {"192.168.255.255", true},
      {"192.169.0.1", false},
      {"192.167.255.255", false},
      {"169.254.1.2", true},
      {"169.253.1.2", false},
      {"8.8.8.8", false},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fbff::1", false},
      {"fe00::1", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::", false},
      {"::ffff:192.168.1.5", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:127.0.0.1", true},
  };
  for (const PeerCase& c : cases) {
    asio::ip::address a = asio::ip::make_address(c.address);
    EXPECT_EQ(IsLocalNetworkPeer(a), c.local) << c.address;
    const bool loopback = a.is_loopback() || std::string(c.address) == "::ffff:127.0.0.1";
    EXPECT_EQ(PeerAllowed(a, false), loopback) << c.address << " (not shared: loopback only)";
    EXPECT_EQ(PeerAllowed(a, true), c.local) << c.address << " (shared)";
  }
}

TEST(PolipoLan, ControlLines) {
  EXPECT_EQ(ParseControlLine("lan on").kind, ControlCommand::Kind::Lan);
  EXPECT_TRUE(ParseControlLine("lan on").on);
  // One trailing CR is accepted, so a sender that ends lines with CRLF is understood. Nothing else
  // is forgiven: the list below has a doubled blank, a trailing blank and capitals.
  EXPECT_TRUE(ParseControlLine("lan on\r").on);
  EXPECT_EQ(ParseControlLine("lan off").kind, ControlCommand::Kind::Lan);
  EXPECT_FALSE(ParseControlLine("lan off").on);
  EXPECT_EQ(ParseControlLine("block on").kind, ControlCommand::Kind::Block);
  EXPECT_TRUE(ParseControlLine("block on\r").on);
  EXPECT_FALSE(ParseControlLine("block off").on);
  for (const char* other :
       {"", "lan", "lan  on", "LAN ON", "lan on ", "lan yes", "mode global", "block", "block yes", "block on "})
    EXPECT_EQ(ParseControlLine(other).kind, ControlCommand::Kind::Unknown) << other;
}

// The list may be empty on a machine without a network, and the test then passes with nothing to
// check.
TEST(PolipoLan, MachineAddressesLeaveLoopbackOut) {
  for (const auto& a : MachineAddresses()) {
    EXPECT_FALSE(a.is_loopback()) << a.to_string();
    EXPECT_FALSE(a.is_unspecified());
  }
}

struct ClosedCase {
  const char* address;
  Closed closed;  // to a device of the local network
};

// The machine's own addresses here are 192.168.77.1, 10.9.9.9 (held by its
// loopback interface) and fd77::1 (with a scope, as the system lists it).
TEST(PolipoGuard, TableOfAddressesClosedToTheLocalNetwork) {
  // Address comparison in the library includes the scope, so this one is not equal to a plain
  // "fd77::1". The table still expects the plain form to be recognised as the machine's own.
  asio::ip::address_v6 scoped = asio::ip::make_address_v6("fd77::1");
  scoped.scope_id(3);
  const std::vector<asio::ip::address> own = {asio::ip::make_address("192.168.77.1"),
                                              asio::ip::make_address("10.9.9.9"), scoped};
  const ClosedCase cases[] = {
      {"127.0.0.1", Closed::Loopback},
      {"127.200.0.9", Closed::Loopback},
      {"::1", Closed::Loopback},
      {"::ffff:127.0.0.1", Closed::Loopback},
      {"0.0.0.0", Closed::Unspecified},
      {"0.1.2.3", Closed::Unspecified},
      {"::", Closed::Unspecified},
      {"169.254.169.254", Closed::LinkLocal},
      {"::ffff:169.254.169.254", Closed::LinkLocal},
      {"fe80::1", Closed::LinkLocal},
      {"224.0.0.1", Closed::Multicast},
      {"239.255.255.250", Closed::Multicast},
      {"255.255.255.255", Closed::Multicast},
      {"ff02::1", Closed::Multicast},
      {"192.168.77.1", Closed::OwnAddress},
      {"::ffff:192.168.77.1", Closed::OwnAddress},
      {"10.9.9.9", Closed::OwnAddress},
      {"fd77::1", Closed::OwnAddress},
      {"192.168.77.2", Closed::No},
      {"10.0.0.1", Closed::No},
      {"fd77::2", Closed::No},
      {"8.8.8.8", Closed::No},
      {"2001:db8::1", Closed::No},
      {"223.255.255.255", Closed::No},
      {"1.0.0.0", Closed::No},
  };
  for (const ClosedCase& c : cases) {
    EXPECT_EQ(ClosedToLan(asio::ip::make_address(c.address), own), c.closed)
        << c.address << ": " << ClosedName(ClosedToLan(asio::ip::make_address(c.address), own));
  }
}

TEST(PolipoGuard, LanSlotsPerDeviceAndInAll) {
  LanSlots slots;
  // At most two slots for one device and three for all devices together.
  slots.SetLimits(2, 3);
  const auto a = asio::ip::make_address("192.168.1.2"), b = asio::ip::make_address("192.168.1.3");
  // Two addresses of one IPv6 /64 are one device.
  const auto v6a = asio::ip::make_address("2001:db8:1:2::a"), v6b = asio::ip::make_address("2001:db8:1:2::b");
  EXPECT_TRUE(slots.Take(a));
  EXPECT_TRUE(slots.Take(a));
  EXPECT_FALSE(slots.Take(a)) << "a device's share";
  EXPECT_TRUE(slots.Take(v6a));
  // This device holds nothing yet, but two slots for the first device and one for the /64 already
  // make three.
  EXPECT_FALSE(slots.Take(b)) << "the local network's share";
  slots.Give(a);
  EXPECT_TRUE(slots.Take(v6b));
  EXPECT_FALSE(slots.Take(v6a)) << "the /64's share";
  // Refused requests must not be counted: one slot for the first device and two for the /64.
  EXPECT_EQ(slots.Held(), 3);
  // Given back under one address of the /64, whichever of its addresses took it.
  slots.Give(v6a);
  {
    ASSERT_TRUE(slots.Take(b));
    // The holder takes over the slot obtained on the line before and does not take another, so the
    // count stays at 3. Its destructor gives the slot back at the end of the block.
    LanSlot held(slots, b);
    EXPECT_EQ(slots.Held(), 3);
  }
  EXPECT_EQ(slots.Held(), 2) << "a slot given back as its holder ends";
  slots.Give(b);  // one that holds nothing changes nothing
  EXPECT_EQ(slots.Held(), 2);
}
