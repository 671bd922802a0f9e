// Unit tests of the router: host forms, the rules file, the built tables and
// the decision, as one table of cases; a sample of the community list the
// domestic table is made from; damaged tables; what decided a route; the
// rules file's reading (changes, the size limit) against real files; tables
// replaced while other threads decide.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "router.h"

using namespace polipo;

namespace {

const char kRules[] =
    "\xEF\xBB\xBF# the user's rules\n"
    "direct example.com\n"                                        // 2
    "proxy ads.example.com   # a comment\n"                       // 3
    "direct 203.0.113.0/24\n"                                     // 4
    "proxy 2001:db8::/32\n"                                       // 5
    "direct 2001:db8:1::/48\r\n"                                  // 6
    "direct qq.com\n"                                             // 7
    "proxy map.baidu.com\n"                                       // 8
    "direct \xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95\n"  // 9: 例子.测试
    "DIRECT Trailing.Example.ORG.\n"                              // 10
    "proxy 10.1.0.0/16\n"                                         // 11
    "direct 10.0.0.1/8\n"                                         // 12: bits past the mask
    "direct example.net:443\n"                                    // 13: a port
    "direct [2001:db8:5::1]\n"                                    // 14
    "bogus line\n"                                                // 15
    "direct\n"                                                    // 16
    "direct a.example b.example\n"                                // 17
    "direct 1.2.3.4/33\n"                                         // 18
    "direct 300.1.1.1\n"                                          // 19
    "direct *.wild.example\n"                                     // 20
    "proxy 2001:db8::/129\n"                                      // 21
    "direct bad..name\n"                                          // 22
    "direct 198.51.100.7\n"                                       // 23
    "   \n"
    "proxy example.com\n";  // 25: same domain again: the first stays

const char* const kProblemLines[] = {
    "line 12:", "line 13:", "line 15:", "line 16:", "line 17:", "line 18:", "line 19:", "line 21:", "line 22:"};

std::string TablesDir() { return POLIPO_TABLES_DIR; }

// The check is an EXPECT because gtest's ASSERT macros return without a value and so cannot stand
// in a function that returns one. After a failed read the test goes on with whatever text came
// back, and the parse that follows fails in turn. The limit is 64 << 20, that is 67108864 bytes.
std::string ReadAll(const std::string& path) {
  std::string text;
  bool truncated = false;
  EXPECT_TRUE(ReadFileLimited(path, 64 << 20, text, truncated)) << path;
  return text;
}

// Both tables are parsed in the constructor, where ASSERT cannot be used either. A failed parse is
// recorded, but the object still exists and the calling test runs on with it, so its route checks
// then fail as well.
struct Tables {
  DomainTable domestic;
  CnTable cn;
  Tables() {
    std::string error;
    EXPECT_TRUE(DomainTable::Parse(ReadAll(TablesDir() + "/domestic-domains.dat"), domestic, error)) << error;
    EXPECT_TRUE(ParseCnTable(ReadAll(TablesDir() + "/cn-ranges.dat"), cn, error)) << error;
  }
};

// The static is built on the first call and shared by the tests that follow, so the files are read
// and parsed once per run. That first call comes from inside a test, which gives the EXPECTs in
// the constructor a test to report to. It is handed out const: a test that changed it would change
// the ground under the others.
const Tables& BuiltTables() {
  static Tables t;
  return t;
}

// A row's result depends on kRules as well as on the two built tables, because TableOfCases
// decides all rows with the three together. The last field is used in the failure message only.
struct RouteCase {
  ProxyMode mode;
  const char* host;
  Route want;
  const char* why;
};

constexpr ProxyMode G = ProxyMode::Global, B = ProxyMode::BypassCn;
constexpr Route D = Route::Direct, T = Route::Tunnel;

const RouteCase kCases[] = {
    // user rules, in both modes
    {G, "example.com", D, "domain rule"},
    {G, "www.example.com", D, "subdomain of a rule"},
    {B, "www.example.com", D, "subdomain of a rule"},
    {G, "ads.example.com", T, "more specific proxy rule"},
    {G, "x.ads.example.com", T, "below the more specific rule"},
    {G, "notexample.com", T, "no match across a label boundary"},
    {G, "notqq.com", T, "no match across a label boundary"},
    {B, "notqq.com", T, "not in the list either"},
    {G, "WWW.Example.COM.", D, "upper case and trailing dot"},
    {G, "www.example.com:8080", D, "port in the host"},
    {G, "trailing.example.org", D, "rule written with upper case and a dot"},
    {G, "xn--fsqu00a.xn--0zwm56d", D, "ASCII form of a Unicode rule"},
    {G, "\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95", D, "Unicode form of a Unicode rule"},
    {G, "wild.example", D, "*. rule covers the domain"},
    {G, "a.wild.example", D, "*. rule covers subdomains"},
    {G, "203.0.113.7", D, "IPv4 network rule"},
    {G, "203.0.114.1", T, "outside the network"},
    {G, "198.51.100.7", D, "IPv4 address rule"},
    {G, "198.51.100.8", T, "next to the address rule"},
    {G, "2001:db8::1", T, "IPv6 proxy rule"},
    {G, "2001:db8:1::5", D, "longer IPv6 prefix wins"},
    {G, "[2001:db8:1::5]", D, "IPv6 in brackets"},
    {G, "[2001:db8:1::5]:443", D, "IPv6 in brackets with a port"},
    {G, "[2001:db8:5::1]", D, "IPv6 address rule in brackets"},
    {B, "10.1.2.3", T, "user proxy rule before the private range"},
    {B, "map.baidu.com", T, "user proxy rule before the built-in list"},
    // bypass_cn: local addresses and plain names
    {G, "10.2.0.1", T, "global: private address through the tunnel"},
    {B, "10.2.0.1", D, "RFC 1918 10/8"},
    {B, "172.16.0.1", D, "RFC 1918 172.16/12"},
    {B, "172.31.255.255", D, "RFC 1918 172.16/12, last"},
    {B, "172.32.0.1", T, "past 172.16/12"},
    {B, "192.168.1.1", D, "RFC 1918 192.168/16"},
    {B, "169.254.1.1", D, "link-local IPv4"},
    {B, "127.0.0.1", D, "loopback"},
    {B, "::1", D, "IPv6 loopback"},
    {B, "fd00::1", D, "fc00::/7"},
    {B, "fe80::1", D, "link-local IPv6"},
    {B, "::ffff:192.168.0.1", D, "IPv4-mapped private address"},
    {B, "intranet", D, "name without a dot"},
    {B, "localhost", D, "name without a dot"},
    {G, "intranet", T, "global: plain name through the tunnel"},
    // bypass_cn: the domestic table (the community list and the additions)
    {B, "baidu.com", D, "listed"},
    {B, "www.baidu.com", D, "subdomain of a listed domain"},
    {B, "img.alicdn.com", D, "CDN domain"},
    {B, "www.gov.cn", D, "addition: .cn"},
    {B, "cn", D, "addition: the top-level domain itself"},
    {B, "a.b.xn--fiqs8s", D, "addition: .中国 in ASCII"},
    {B, "\xE4\xBE\x8B\xE5\xAD\x90.\xE4\xB8\xAD\xE5\x9B\xBD", D, "addition: .中国 in Unicode"},
    {B, "x.xn--fiqz9s", D, "addition: .中國, which the list lacks"},
    {B, "x.xn--55qx5d", D, "addition: .公司"},
    {B, "x.xn--io0a7i", D, "addition: .网络"},
    {B, "google.com", T, "not listed"},
    {B, "baidu.com.evil.example", T, "listed name as a prefix only"},
    {B, "evilbaidu.com", T, "listed name as a suffix inside a label"},
    {B, "cn.pelmar-abroad.example", T, "an addition's name as a first label"},
    {B, "zoom.us", T, "disabled in the list (a comment line)"},
    {B, "www.linkedin.com", T, "disabled in the list (a comment line)"},
    {G, "baidu.com", T, "global: listed domain through the tunnel"},
    // bypass_cn: the CN address table
    {B, "114.114.114.114", D, "CN (114DNS)"},
    {B, "223.5.5.5", D, "CN (AliDNS)"},
    {B, "2400:3200::1", D, "CN (AliDNS IPv6)"},
    {B, "8.8.8.8", T, "not CN"},
    {B, "1.1.1.1", T, "not CN"},
    {B, "2001:4860:4860::8888", T, "not CN"},
    {G, "114.114.114.114", T, "global: CN address through the tunnel"},
};

}  // namespace

// International names as browsers send them (UTS #46, nontransitional, as
// headless Chromium does: MÜNCHEN.cn is xn--mnchen-3ya.cn, faß.example
// xn--fa-hia.example), and the names no browser sends, which are no hosts.
TEST(PolipoRouter, InternationalNamesAsBrowsersSendThem) {
  struct {
    const char* in;
    const char* name;  // null: not a host
    const char* what;
  } cases[] = {
      {"中国", "xn--fiqs8s", "a label of its own"},
      {"x.中國", "x.xn--fiqz9s", "traditional characters"},
      {"公司.网络", "xn--55qx5d.xn--io0a7i", "two labels"},
      {"例子", "xn--fsqu00a", "a label of its own"},
      {"bücher.example", "xn--bcher-kva.example", "one letter above ASCII"},
      {"MÜNCHEN.cn", "xn--mnchen-3ya.cn", "capitals, the one above ASCII too"},
      {"München.CN.", "xn--mnchen-3ya.cn", "a capital and a trailing dot"},
      {"faß.example", "xn--fa-hia.example", "sharp s kept (nontransitional)"},
      {"ＢＵＣＨ．example", "buch.example", "full-width letters and full stop"},
      {"bücher。example", "xn--bcher-kva.example", "ideographic full stop"},
      {"a.b。", "a.b", "a trailing ideographic full stop"},
      {"pаypal.example", "xn--pypal-4ve.example", "mixed scripts (a Cyrillic a), as browsers send it"},
      {"ΣΊΣΥΦΟΣ.example", "xn--kxa6akbbkh.example", "Greek capitals, sigma"},
      {"مثال.إختبار", "xn--mgbh0fb.xn--kgbechtv", "right to left"},
      {"a\u200Db.example", nullptr, "a joiner out of its context"},
      {"\u2603.example", nullptr, "a disallowed character"},
      {"a\u05D0.example", nullptr, "mixed directions in a label"},
      {"-ü.example", nullptr, "a leading hyphen"},
      {"ü..example", nullptr, "an empty label"},
      {"ü example", nullptr, "a space"},
      {"\xC3\x28.example", nullptr, "not UTF-8"},
  };
  for (const auto& c : cases) {
    HostKey h;
    bool ok = CanonicalHost(c.in, h);
    EXPECT_EQ(ok, c.name != nullptr) << c.in << " (" << c.what << ")";
    // Both are tested so that a name wrongly accepted is reported by the check above and its null
    // expectation is not then compared as a string.
    if (ok && c.name) {
      EXPECT_EQ(h.kind, HostKey::Kind::Name) << c.in;
      EXPECT_EQ(h.name, c.name) << c.in << " (" << c.what << ")";
    }
  }
}

TEST(PolipoRouter, InternationalRulesMatchWhatBrowsersSend) {
  RuleSet rs = ParseRules(
      "proxy MÜNCHEN.cn\n"
      "direct faß.example\n"
      "direct ＢＵＣＨ．example\n"
      "direct pаypal.example\n"
      "direct \u2603.example\n"
      "direct a\u200Db.example\n"
      "direct \xFF.example\n");
  EXPECT_EQ(rs.rules, 4u);
  const std::pair<const char*, Route> sent[] = {{"xn--mnchen-3ya.cn", Route::Tunnel},
                                                {"xn--fa-hia.example", Route::Direct},
                                                {"buch.example", Route::Direct},
                                                {"xn--pypal-4ve.example", Route::Direct}};
  for (const auto& [name, route] : sent) {
    // The map is keyed by the canonical ASCII name, not by what the user typed: the full-width
    // rule is found under buch.example. This is what lets a rule written in Unicode match a host
    // that arrives in its xn-- form.
    auto it = rs.domains.find(name);
    // Must be an ASSERT: the next check dereferences the iterator, which is not allowed for end().
    ASSERT_NE(it, rs.domains.end()) << name;
    EXPECT_EQ(it->second.route, route) << name;
  }
  ASSERT_EQ(rs.problems.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "begins with" and anything else is npos. The same idiom serves for the rule lines of kRules
    // below.
    EXPECT_EQ(rs.problems[i].first.rfind("line " + std::to_string(5 + i) + ":", 0), 0u) << rs.problems[i].first;
  }
}

TEST(PolipoRouter, HostForms) {
  // In rows that are to be refused, kind and name are mere fillers and are not compared. The split
  // literals are needed: a \x escape takes in every hex digit after it, so the c of "cher" would
  // become part of \xBC if both stood in one literal. For addresses only the kind is checked, and
  // the empty name is not looked at.
  struct {
    const char* in;
    bool ok;
    HostKey::Kind kind;
    const char* name;
  } cases[] = {
      {"Example.COM", true, HostKey::Kind::Name, "example.com"},
      {"example.com.", true, HostKey::Kind::Name, "example.com"},
      {"example.com:443", true, HostKey::Kind::Name, "example.com"},
      {"b\xC3\xBC"
       "cher.example",
       true, HostKey::Kind::Name, "xn--bcher-kva.example"},
      {"B\xC3\xBC"
       "CHER.example",
       true, HostKey::Kind::Name, "xn--bcher-kva.example"},
      {"[::1]:80", true, HostKey::Kind::V6, ""},
      {"1.2.3.4.", true, HostKey::Kind::V4, ""},
      {"", false, HostKey::Kind::Name, ""},
      {".", false, HostKey::Kind::Name, ""},
      {"a..b", false, HostKey::Kind::Name, ""},
      {"a b", false, HostKey::Kind::Name, ""},
      {"300.1.1.1", false, HostKey::Kind::Name, ""},
      {"[1.2.3.4]", false, HostKey::Kind::Name, ""},
      {"[::1", false, HostKey::Kind::Name, ""},
      {"[::1]x", false, HostKey::Kind::Name, ""},
      {"example.com:http", false, HostKey::Kind::Name, ""},
      {"fe80::1%eth0", false, HostKey::Kind::Name, ""},
      {"\xFF\xFE.example", false, HostKey::Kind::Name, ""},
      {"\xE4\xB8.example", false, HostKey::Kind::Name, ""},
      {"under_score.example", true, HostKey::Kind::Name, "under_score.example"},
  };
  for (const auto& c : cases) {
    HostKey h;
    EXPECT_EQ(CanonicalHost(c.in, h), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h.kind, c.kind) << c.in;
      if (c.kind == HostKey::Kind::Name) {
        EXPECT_EQ(h.name, c.name) << c.in;
      }
    }
  }
  // A DNS label holds at most 63 characters. 64 are refused, and substr(1) drops one to test the
  // longest label that is allowed.
  std::string longLabel(64, 'a');
  HostKey h;
  EXPECT_FALSE(CanonicalHost(longLabel + ".example", h));
  EXPECT_TRUE(CanonicalHost(longLabel.substr(1) + ".example", h));
}

TEST(PolipoRouter, BadRuleLinesAreSkippedWithTheirLineNumbers) {
  RuleSet rs = ParseRules(kRules);
  // An ASSERT, because the loop below runs to the size of rs.problems and indexes kProblemLines
  // with the same number; a longer list would read past the array.
  ASSERT_EQ(rs.problems.size(), std::size(kProblemLines));
  for (size_t i = 0; i < rs.problems.size(); ++i) {
    EXPECT_EQ(rs.problems[i].first.rfind(kProblemLines[i], 0), 0u) << rs.problems[i].first;
  }
  EXPECT_EQ(rs.problems[0].second, "direct 10.0.0.1/8");
  EXPECT_EQ(rs.badLines, std::size(kProblemLines));
  EXPECT_EQ(rs.rules, 14u);  // line 25 counts, though line 2 stays the rule for example.com
}

TEST(PolipoRouter, ManyBadLinesAreCountedAndTheFirstKept) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "nonsense " + std::to_string(i) + "\n";
  // The one good rule comes last on purpose: it shows that the parser reads on after the list of
  // problems has reached its cap, and that the cap limits only what is kept, not what is counted
  // in badLines.
  text += "direct example.com\n";
  RuleSet rs = ParseRules(text);
  EXPECT_EQ(rs.badLines, 5000u);
  EXPECT_EQ(rs.problems.size(), RuleSet::kMaxProblems);
  EXPECT_EQ(rs.rules, 1u);
}

TEST(PolipoRouter, TableOfCases) {
  RuleSet rules = ParseRules(kRules);
  const Tables& t = BuiltTables();
  for (const auto& c : kCases) {
    HostKey h;
    // Stops the whole table at the first host that cannot be read, since Decide would otherwise
    // judge a key that was not filled in. A wrong route, by contrast, is only an EXPECT, so one
    // run shows all the rows that differ.
    ASSERT_TRUE(CanonicalHost(c.host, h)) << c.host;
    Route got = Decide(h, c.mode, rules, t.domestic, t.cn);
    EXPECT_EQ(got, c.want) << ModeName(c.mode) << " " << c.host << " (" << c.why << "): got " << RouteName(got);
  }
  // Without rules, the same built-in cases hold.
  RuleSet none;
  HostKey h;
  ASSERT_TRUE(CanonicalHost("www.baidu.com", h));
  EXPECT_EQ(Decide(h, B, none, t.domestic, t.cn), D);
  EXPECT_EQ(Decide(h, G, none, t.domestic, t.cn), T);
}

TEST(PolipoRouter, BuiltTablesHoldWhatTheyShould) {
  const Tables& t = BuiltTables();
  EXPECT_GT(t.domestic.Size(), 100000u);
  // The domestic table's date and source are pinned to the data file in the tree. When that file
  // is renewed, these two lines change with it, and so do the date and the count of names in the
  // answers expected by TableAndRouteLines. The CN table's date is checked only for its length of
  // 10, so renewing that one needs no edit here.
  EXPECT_EQ(t.domestic.Date(), "2026-08-02");
  EXPECT_NE(t.domestic.Source().find("dnsmasq-china-list 29de573c0f28"), std::string::npos) << t.domestic.Source();
  EXPECT_EQ(t.cn.date.size(), 10u);
  EXPECT_GT(t.cn.v4.size(), 1000u);
  EXPECT_GT(t.cn.v6.size(), 1000u);
}

TEST(PolipoRouter, DamagedCnTablesAreRefused) {
  std::string good = ReadAll(TablesDir() + "/cn-ranges.dat");
  CnTable t;
  std::string error;
  ASSERT_TRUE(ParseCnTable(good, t, error));
  // The head is text and ends with the first empty line; the + 2 keeps both newlines in it, so
  // that the body starts exactly at the first binary range.
  std::string head = good.substr(0, good.find("\n\n") + 2);
  std::string body = good.substr(head.size());
  // Exchanging bytes 0 to 7 with bytes 8 to 15 keeps the file's length and its head true, so only
  // a check of the ranges' order can refuse it.
  std::string swapped = body;
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);  // first two IPv4 ranges
  // The first four cases break the format or the length by as little as one byte. The fifth
  // changes nothing but the version in the first line, whose rest from the newline on is that of
  // the good file.
  const std::string cases[] = {
      "",
      "garbage",
      good.substr(0, good.size() - 1),
      good + "x",
      "pelmar-cn-ranges 2" + good.substr(good.find('\n')),
      head + swapped,
  };
  for (const auto& bad : cases) {
    // A fresh table for each case, so that nothing parsed earlier can stand in for a result.
    CnTable out;
    EXPECT_FALSE(ParseCnTable(bad, out, error)) << bad.size();
  }
}

namespace {

// The names of the vendored community list (its active lines, lower case).
std::vector<std::string> CommunityNames() {
  std::vector<std::string> names;
  std::string text = ReadAll(std::string(POLIPO_SOURCE_DIR) + "/china-domains/accelerated-domains.china.conf");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline runs to the end of the text. pos then becomes text.size() + 1,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.compare(0, 8, "server=/") != 0) continue;  // a comment: an entry upstream disabled
    // The search starts behind the 8 characters of "server=/". For "server=/a.cn/x" the next slash
    // is at 12, and substr(8, 4) gives "a.cn". A line without a second slash yields no name.
    size_t slash = line.find('/', 8);
    if (slash != std::string::npos) names.push_back(line.substr(8, slash - 8));
  }
  return names;
}

}  // namespace

// A sample of the list drawn afresh each run (the seed is printed, so a
// failure can be drawn again with POLIPO_SAMPLE_SEED): each name and names
// below it go direct in bypass_cn and through the tunnel in global; the same
// name as a label of a foreign domain does not match. Every name of the list
// is in the table. Well-known foreign names go through the tunnel.
TEST(PolipoRouter, CommunityListSampleGoesDirectAndForeignNamesThroughTheTunnel) {
  const Tables& t = BuiltTables();
  std::vector<std::string> names = CommunityNames();
  // Besides checking the list, this guards the distribution below: with no names, names.size() - 1
  // would wrap round to the largest size_t.
  ASSERT_GT(names.size(), 110000u);
  // The clock's count is cut to the width of unsigned, and the value after the cut is the one
  // printed, so that value can be given back through the variable. A seed repeats the draw only
  // with the same list and the same standard library: the standard fixes what mt19937 yields, but
  // not how uniform_int_distribution maps it to a range.
  unsigned seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
  if (const char* fixed = std::getenv("POLIPO_SAMPLE_SEED")) seed = static_cast<unsigned>(std::stoul(fixed));
  std::printf("sample of 2000 of the list's %zu names, seed %u\n", names.size(), seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> pick(0, names.size() - 1);
  RuleSet none;
  size_t direct = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string& name = names[pick(random)];
    // Three hosts per draw: the name itself, one label below it and two labels below it. 2000
    // draws thus make the 6000 of the summary line. A name may be drawn more than once.
    for (const std::string& host : {name, "www." + name, "a.b." + name}) {
      HostKey h;
      ASSERT_TRUE(CanonicalHost(host, h)) << host;
      EXPECT_EQ(Decide(h, B, none, t.domestic, t.cn), D) << host << " (seed " << seed << ")";
      EXPECT_EQ(Decide(h, G, none, t.domestic, t.cn), T) << host;
      direct += Decide(h, B, none, t.domestic, t.cn) == D;
    }
    // The listed name now stands at the front, as in baidu.com.pelmar-abroad.example. Matching has
    // to run from the last label backwards, so this must be tunnelled although the whole listed
    // name occurs in it.
    HostKey inside;
    ASSERT_TRUE(CanonicalHost(name + ".pelmar-abroad.example", inside));
    EXPECT_EQ(Decide(inside, B, none, t.domestic, t.cn), T) << inside.name;
  }
  std::printf("%zu of 6000 sampled names and names below them direct in bypass_cn\n", direct);
  // And every name of the list, once.
  size_t covered = 0;
  for (const auto& name : names) {
    HostKey h;
    // The && matters: h.name is read only when CanonicalHost has succeeded. Checking each name
    // this way catches an entry lost between the list and the built table, which the sample could
    // miss.
    covered += CanonicalHost(name, h) && t.domestic.Covers(h.name);
  }
  EXPECT_EQ(covered, names.size());
  std::printf("%zu of the list's %zu names in the table\n", covered, names.size());
  const char* const foreign[] = {
      "google.com",       "www.google.com", "youtube.com",   "www.facebook.com", "twitter.com",    "x.com",
      "en.wikipedia.org", "github.com",     "www.bbc.co.uk", "www.nytimes.com",  "telegram.org",   "www.instagram.com",
      "openai.com",       "www.amazon.com", "netflix.com",   "www.reddit.com",   "duckduckgo.com", "archive.org",
  };
  for (const char* name : foreign) {
    HostKey h;
    ASSERT_TRUE(CanonicalHost(name, h));
    EXPECT_EQ(Decide(h, B, none, t.domestic, t.cn), T) << name;
  }
}

// The user's rules override the table both ways, and what decided each
// route is told: the rule with its line, the table's entry, the CN range.
TEST(PolipoRouter, WhatDecidedTheRoute) {
  const Tables& t = BuiltTables();
  RuleSet rules = ParseRules(
      "# rules\n"
      "proxy qq.com\n"                  // 2: a listed domain through the tunnel
      "direct pelmar-abroad.example\n"  // 3: a foreign one direct
      "proxy 114.114.114.0/24\n"        // 4: a CN network through the tunnel
      "proxy x.xn--fiqz9s\n");          // 5: below an addition
  // line is 0 wherever no rule decided. detail holds the text of the rule or the table entry that
  // matched, not the host asked for: a.b.c.baidu.com reports baidu.com. A null detail marks the CN
  // rows, whose range depends on the table's data, so only the '-' between its two ends is looked
  // for.
  struct Case {
    ProxyMode mode;
    const char* host;
    Route route;
    RouteReason::Kind kind;
    size_t line;
    const char* detail;
  } cases[] = {
      {B, "www.qq.com", T, RouteReason::Kind::Rule, 2, "qq.com"},
      {G, "www.qq.com", T, RouteReason::Kind::Rule, 2, "qq.com"},
      {B, "a.pelmar-abroad.example", D, RouteReason::Kind::Rule, 3, "pelmar-abroad.example"},
      {B, "114.114.114.114", T, RouteReason::Kind::Rule, 4, "114.114.114.0/24"},
      {B, "y.x.xn--fiqz9s", T, RouteReason::Kind::Rule, 5, "x.xn--fiqz9s"},
      {B, "z.xn--fiqz9s", D, RouteReason::Kind::Domestic, 0, "xn--fiqz9s"},
      {B, "news.sina.com.cn", D, RouteReason::Kind::Domestic, 0, "cn"},
      {B, "a.b.c.baidu.com", D, RouteReason::Kind::Domestic, 0, "baidu.com"},
      {B, "223.5.5.5", D, RouteReason::Kind::Cn, 0, nullptr},
      {B, "2400:3200::1", D, RouteReason::Kind::Cn, 0, nullptr},
      {B, "8.8.8.8", T, RouteReason::Kind::Abroad, 0, ""},
      {B, "www.google.com", T, RouteReason::Kind::Abroad, 0, ""},
      {B, "192.168.1.1", D, RouteReason::Kind::Local, 0, ""},
      {B, "intranet", D, RouteReason::Kind::Plain, 0, ""},
      {G, "www.baidu.com", T, RouteReason::Kind::Global, 0, ""},
  };
  for (const auto& c : cases) {
    HostKey h;
    ASSERT_TRUE(CanonicalHost(c.host, h)) << c.host;
    RouteReason why;
    EXPECT_EQ(Decide(h, c.mode, rules, t.domestic, t.cn, &why), c.route) << c.host;
    EXPECT_EQ(why.kind, c.kind) << c.host << ": " << ReasonName(why.kind);
    EXPECT_EQ(why.line, c.line) << c.host;
    if (c.detail) {
      EXPECT_EQ(why.detail, c.detail) << c.host;
    } else {
      EXPECT_NE(why.detail.find('-'), std::string::npos) << c.host << ": " << why.detail;  // a range
    }
    // The reason is an optional last argument. Asking again without it makes sure that the route
    // does not depend on whether the caller wants the explanation.
    EXPECT_EQ(Decide(h, c.mode, rules, t.domestic, t.cn), c.route) << c.host << " without a reason";
  }
  HostKey h;
  ASSERT_TRUE(CanonicalHost("223.5.5.5", h));
  RouteReason why;
  Decide(h, B, rules, t.domestic, t.cn, &why);
  std::printf("223.5.5.5 is in the CN range %s\n", why.detail.c_str());
}

namespace {

// A domestic table as the converter writes it, from names in their usual
// form (sorted here with reversed labels).
std::string MakeDomainTable(std::vector<std::string> names, const std::string& date = "2026-09-01") {
  std::vector<std::string> reversed;
  for (const auto& n : names) {
    std::string r;
    size_t end = n.size();
    // Walks the labels from the last to the first. For "a.b.example" end is 11 and the last dot is
    // at 3, which gives "example"; then end is 3 and the dot at 1, which gives "b"; then no dot is
    // left and "a" closes it: "example.b.a".
    for (;;) {
      size_t dot = n.rfind('.', end - 1);
      size_t start = dot == std::string::npos ? 0 : dot + 1;
      r += n.substr(start, end - start);
      if (dot == std::string::npos) break;
      r += '.';
      end = dot;
    }
    reversed.push_back(r);
  }
  // The order is that of the reversed names, byte by byte, which puts a domain ahead of the names
  // below it. The parser refuses a table in any other order.
  std::sort(reversed.begin(), reversed.end());
  std::string blob, index;
  // Writes four bytes, lowest first, by shifting, so the index comes out the same whatever the
  // byte order of the machine.
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) index += static_cast<char>((v >> (8 * i)) & 255);
  };
  // The index has one offset more than there are names: a leading 0 and then the end of each name,
  // so name i lies between offsets i and i + 1 and needs no separator. For a.example and b.example
  // the names are "example.aexample.b" and the offsets 0, 9 and 18. The "bytes" of the head counts
  // the names alone, not the index.
  put(0);
  for (const auto& r : reversed) {
    blob += r;
    put(static_cast<uint32_t>(blob.size()));
  }
  return "pelmar-domestic-domains 1\ndate " + date + "\nsource test\nnames " + std::to_string(reversed.size()) +
         "\nbytes " + std::to_string(blob.size()) + "\n\n" + index + blob;
}

}  // namespace

TEST(PolipoRouter, SmallDomainTableMatchesOnLabelBoundariesOnly) {
  // The order is the trap here. '-' sorts before '.', so "zz-top" and "zz-top.q" (q.zz-top
  // reversed) come between "zz" and anything of the form "zz.a". A search that looked only at the
  // nearest entry before a.zz would land on zz-top.q and miss zz.
  DomainTable t;
  std::string error;
  // "zz-top" sorts between "zz" and the names below it.
  ASSERT_TRUE(DomainTable::Parse(
      MakeDomainTable({"b.example", "a.b.example", "example.org", "x-y.test", "zz", "zz-top", "q.zz-top"}), t, error))
      << error;
  // Where entries nest, the wider one is reported: a.b.example is in the table too, yet
  // c.a.b.example is covered by b.example. The user's rules work the other way round, the more
  // specific one deciding.
  struct {
    const char* name;
    const char* entry;  // null: not covered
  } cases[] = {
      {"b.example", "b.example"},
      {"c.a.b.example", "b.example"},
      {"ab.example", nullptr},
      {"example", nullptr},
      {"example.org", "example.org"},
      {"www.example.org", "example.org"},
      {"example.org.evil", nullptr},
      {"x-y.test", "x-y.test"},
      {"x.test", nullptr},
      {"y.test", nullptr},
      {"zz", "zz"},
      {"a.zz", "zz"},
      {"z", nullptr},
      {"zzz", nullptr},
      {"zz-top", "zz-top"},
      {"w.zz-top", "zz-top"},
      {"zz-to", nullptr},
      {"q.zz", "zz"},
  };
  for (const auto& c : cases) {
    std::string entry;
    EXPECT_EQ(t.Covers(c.name, &entry), c.entry != nullptr) << c.name;
    if (c.entry) {
      EXPECT_EQ(entry, c.entry) << c.name;
    }
  }
  std::vector<std::string> all;
  t.ForEach([&](std::string_view n) { all.emplace_back(n); });
  // Compared as sets, so the order in which ForEach hands out the names does not matter. They must
  // come back in their usual form, with the reversal undone.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()),
            (std::set<std::string>{"b.example", "a.b.example", "example.org", "x-y.test", "zz", "zz-top", "q.zz-top"}));
  // A table that nothing was parsed into must answer "not covered" rather than fail, since a
  // RoutingState may have to decide before any table is loaded.
  DomainTable empty;
  EXPECT_FALSE(empty.Covers("baidu.com"));
}

TEST(PolipoRouter, DamagedDomainTablesAreRefused) {
  std::string good = ReadAll(TablesDir() + "/domestic-domains.dat");
  DomainTable t;
  std::string error;
  ASSERT_TRUE(DomainTable::Parse(good, t, error)) << error;
  // Small enough to damage at known places. The three names take 9 bytes each, 27 in all, and the
  // index before them 4 offsets of 4 bytes, the values 0, 9, 18 and 27. body is where the index
  // begins.
  std::string small = MakeDomainTable({"a.example", "b.example", "c.example"});
  size_t body = small.find("\n\n") + 2;
  // Returns a changed copy, so each case differs from the sound table in a single byte and its
  // length still agrees with the head.
  auto with = [&](size_t at, char c) {
    std::string s = small;
    s[at] = c;
    return s;
  };
  std::string swapped = small;  // the last two names (of equal length) change places
  // The last 18 bytes are "example.b" and "example.c". As both are 9 long, the offsets stay right
  // after the exchange and only the order is broken.
  std::swap_ranges(swapped.end() - 18, swapped.end() - 9, swapped.end() - 9);
  // Cases about length use the real table, cases about content the small one. The two index cases
  // change the first offset from 0 to 1, and the second from 9 to 120, past the 27 bytes of names.
  struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"garbage", "garbage"},
      {"cut by a byte", good.substr(0, good.size() - 1)},
      {"a byte more", good + "x"},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"the head alone", good.substr(0, good.find("\n\n") + 2)},
      {"a later version", "pelmar-domestic-domains 2" + small.substr(small.find('\n'))},
      {"no date", MakeDomainTable({"a.example"}, "")},
      {"a bad date", MakeDomainTable({"a.example"}, "2026-9-1")},
      {"names out of order", swapped},
      {"an upper-case letter", with(small.size() - 1, 'E')},
      {"a blank in a name", with(small.size() - 3, ' ')},
      {"an empty label", with(small.size() - 1, '.')},
      {"the index's first offset", with(body, 1)},
      {"an offset past the names", with(body + 4, 120)},
      {"the CN table", ReadAll(TablesDir() + "/cn-ranges.dat")},
  };
  for (const auto& c : cases) {
    DomainTable out;
    EXPECT_FALSE(DomainTable::Parse(c.bytes, out, error)) << c.what;
    // A refused parse must leave its output empty: no half-read table may remain for a caller that
    // overlooks the result.
    EXPECT_EQ(out.Size(), 0u) << c.what;
    std::printf("%-26s refused: %s\n", c.what, error.c_str());
  }
  std::string error2;
  std::shared_ptr<const DomainTable> loaded;
  // With a file that cannot be read, the loader reports failure and leaves the pointer null, which
  // the last check confirms.
  EXPECT_FALSE(LoadDomainTable(TablesDir() + "/no-such-table.dat", loaded, error2));
  EXPECT_NE(error2.find("cannot read"), std::string::npos) << error2;
  EXPECT_FALSE(loaded);
}

namespace {

// Only makes up a name; the file does not exist until WriteFile creates it. The clock's count at
// the end keeps tests and repeated runs off each other's files, and the tests remove theirs
// themselves.
std::string TempPath(const char* name) {
  return testing::TempDir() + "/" + name + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Binary mode keeps Windows from turning each newline into two bytes, which would upset the byte
// count of the size-limit test and damage a table. The stream closes on return, so the whole text
// is in the file before the caller has it read.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

Route DecideName(const RoutingState& s, const char* name) {
  HostKey h;
  EXPECT_TRUE(CanonicalHost(name, h));
  return s.Decide(h);
}

}  // namespace

TEST(PolipoRouter, ChangedRulesFileAppliesAndBadLinesAreLoggedOnce) {
  std::vector<std::string> log;
  // The callback holds log by reference, so log is declared first and outlives the state that
  // writes to it.
  RoutingState state([&](const std::string& line) { log.push_back(line); });
  std::string path = TempPath("rules");
  state.SetRulesFile(path);  // missing: no rules
  EXPECT_EQ(DecideName(state, "example.com"), T);
  WriteFile(path, "direct example.com\nnonsense\n");
  state.CheckRules();
  EXPECT_EQ(DecideName(state, "example.com"), D);
  auto bad = [&] {
    size_t n = 0;
    for (const auto& l : log) n += l.find("line 2:") != std::string::npos;
    return n;
  };
  EXPECT_EQ(bad(), 1u);
  // The generation tells whether the rules were taken in anew. It must stand still over the two
  // checks that find the file unchanged and grow after the rewrite; otherwise something that
  // relies on it would refresh for nothing or keep old routes.
  uint64_t gen = state.Generation();
  state.CheckRules();  // unchanged: not read again, not logged again
  state.CheckRules();
  EXPECT_EQ(bad(), 1u);
  EXPECT_EQ(state.Generation(), gen);
  WriteFile(path, "proxy example.com\ndirect example.org\n");
  state.CheckRules();
  EXPECT_EQ(DecideName(state, "example.com"), T);
  EXPECT_EQ(DecideName(state, "example.org"), D);
  EXPECT_GT(state.Generation(), gen);
  std::remove(path.c_str());
  // A file that has gone means no rules, not the last ones known: example.org, direct a moment
  // ago, is tunnelled again.
  state.CheckRules();
  EXPECT_EQ(DecideName(state, "example.org"), T);
}

TEST(PolipoRouter, RulesPastTenMegabytesAreIgnoredWithALogLine) {
  std::vector<std::string> log;
  RoutingState state([&](const std::string& line) { log.push_back(line); });
  std::string path = TempPath("bigrules");
  std::string text = "direct first.example\n";
  // A comment line of 1003 bytes. The loop stops before the text would come within 10 bytes of the
  // limit, so between 11 and 1013 bytes are still free when it ends.
  std::string filler = "# " + std::string(1000, 'x') + "\n";
  while (text.size() + filler.size() < kMaxRulesBytes - 10) text += filler;
  // Brings the text to exactly 5 bytes short of the limit. pad lies between 6 and 1008, so pad - 2
  // cannot wrap below zero, and '#', the filling and the newline add up to pad. The next rule then
  // has only "direc" inside the limit, and a line cut like that must be dropped whole.
  size_t pad = kMaxRulesBytes - 5 - text.size();
  text += "#" + std::string(pad - 2, 'y') + "\n";
  text += "direct cut.example\n";  // straddles the limit
  text += "direct after.example\n";
  WriteFile(path, text);
  state.SetRulesFile(path);
  EXPECT_EQ(DecideName(state, "first.example"), D);
  EXPECT_EQ(DecideName(state, "cut.example"), T);
  EXPECT_EQ(DecideName(state, "after.example"), T);
  bool said = false;
  for (const auto& l : log) said = said || l.find("larger than 10 MB") != std::string::npos;
  EXPECT_TRUE(said);
  std::remove(path.c_str());
}

// The channel's table and route lines (control.h): a table that loads
// replaces the one in use, one that does not changes nothing; the answer to a
// route line names what decided it.
TEST(PolipoControl, TableAndRouteLines) {
  // A table's path runs to the end of the line, blanks included, with only the carriage return
  // taken off. A route's number may have nine digits but not ten, which keeps it within 32 bits.
  struct {
    const char* line;
    ControlCommand::Kind kind;
  } lines[] = {
      {"table domestic C:\\Users\\\xE6\x9D\x8E\\AppData\\Pelmar\\updates\\domestic-domains.dat",
       ControlCommand::Kind::Table},
      {"table cn /tmp/a b.dat\r", ControlCommand::Kind::Table},
      {"table domestic", ControlCommand::Kind::Unknown},
      {"table domestic ", ControlCommand::Kind::Unknown},
      {"table rules x", ControlCommand::Kind::Unknown},
      {"route 7 www.baidu.com", ControlCommand::Kind::Route},
      {"route 123456789 \xE4\xBE\x8B\xE5\xAD\x90.\xE4\xB8\xAD\xE5\x9B\xBD", ControlCommand::Kind::Route},
      {"route 1234567890 a.example", ControlCommand::Kind::Unknown},
      {"route x a.example", ControlCommand::Kind::Unknown},
      {"route 7", ControlCommand::Kind::Unknown},
  };
  for (const auto& l : lines) EXPECT_EQ(ParseControlLine(l.line).kind, l.kind) << l.line;
  EXPECT_EQ(ParseControlLine("table cn /tmp/a b.dat\r").path, "/tmp/a b.dat");

  RoutingState state;
  std::string note;
  ControlCommand load = ParseControlLine("table domestic " + TablesDir() + "/domestic-domains.dat");
  // The 35 characters reach to the end of the count of names. The answer gives the date and size
  // of the table just loaded, so the sender can tell which one is in use.
  EXPECT_EQ(LoadTableCommand(load, state, note).substr(0, 35), "table domestic ok 2026-08-02 110749");
  ControlCommand cn = ParseControlLine("table cn " + TablesDir() + "/cn-ranges.dat");
  EXPECT_EQ(LoadTableCommand(cn, state, note).substr(0, 12), "table cn ok ");
  state.SetMode(B);
  // The number sent with the question comes back at the head of the answer, so the two can be
  // matched. The host comes back in canonical form, and the table's date follows where the
  // domestic table was consulted, whether it held the name or not; local, plain, rule and global
  // answers carry none.
  auto ask = [&](const std::string& host) { return RouteAnswer(ParseControlLine("route 5 " + host), state); };
  EXPECT_EQ(ask("Www.Baidu.COM"), "route 5 direct bypass_cn www.baidu.com domestic baidu.com 2026-08-02");
  EXPECT_EQ(ask("www.google.com"), "route 5 tunnel bypass_cn www.google.com abroad 2026-08-02");
  EXPECT_EQ(ask("\xE4\xBE\x8B\xE5\xAD\x90.\xE4\xB8\xAD\xE5\x9B\xBD"),
            "route 5 direct bypass_cn xn--fsqu00a.xn--fiqs8s domestic xn--fiqs8s 2026-08-02");
  EXPECT_EQ(ask("[::ffff:192.168.0.1]:80"), "route 5 direct bypass_cn 192.168.0.1 local");
  EXPECT_EQ(ask("intranet"), "route 5 direct bypass_cn intranet plain");
  EXPECT_EQ(ask("not a host"), "route 5 invalid");
  // The line sent is "route 5 " with its blank, which counts as a question about an empty host and
  // is answered. "route 7" without the blank, in the list above, is an unknown line.
  EXPECT_EQ(ask(""), "route 5 invalid");
  std::string cnAnswer = ask("223.5.5.5");
  // The 46 characters stop inside the first address of the range; the rest is left open because it
  // depends on the table's data.
  EXPECT_EQ(cnAnswer.substr(0, 46), "route 5 direct bypass_cn 223.5.5.5 cn 223.0.0.") << cnAnswer;

  // A damaged table is refused, and the one in use stays.
  std::string bad = TempPath("damaged");
  std::string good = ReadAll(TablesDir() + "/domestic-domains.dat");
  // With 100 bytes gone the head is still sound, but the length it promises is not there. The
  // queries after each failed load show that the earlier table still answers.
  WriteFile(bad, good.substr(0, good.size() - 100));
  std::string answer = LoadTableCommand(ParseControlLine("table domestic " + bad), state, note);
  EXPECT_EQ(answer, "table domestic failed table size does not match its head");
  EXPECT_NE(note.find("the table in use stays"), std::string::npos) << note;
  EXPECT_EQ(ask("www.baidu.com").substr(0, 14), "route 5 direct");
  EXPECT_EQ(LoadTableCommand(ParseControlLine("table cn " + bad), state, note).substr(0, 16), "table cn failed ");
  EXPECT_EQ(ask("223.5.5.5").substr(0, 14), "route 5 direct");
  std::remove(bad.c_str());

  // A rule names its line.
  std::string rules = TempPath("rules");
  WriteFile(rules, "# mine\n\nproxy baidu.com\n");
  state.SetRulesFile(rules);
  EXPECT_EQ(ask("www.baidu.com"), "route 5 tunnel bypass_cn www.baidu.com rule 3 baidu.com");
  state.SetMode(G);
  EXPECT_EQ(ask("www.qq.com"), "route 5 tunnel global www.qq.com global");
  std::remove(rules.c_str());
}

// Tables replaced again and again while four threads decide: every decision
// sees a whole table (old or new), and none fails (under AddressSanitizer in
// the native-san tree, a table freed too early would end the test).
TEST(PolipoRouter, TablesReplacedWhileOtherThreadsDecide) {
  RoutingState state;
  state.SetMode(B);
  std::string error;
  auto tableA = std::make_shared<DomainTable>();
  auto tableB = std::make_shared<DomainTable>();
  ASSERT_TRUE(DomainTable::Parse(MakeDomainTable({"a.example", "both.example"}), *tableA, error));
  ASSERT_TRUE(DomainTable::Parse(MakeDomainTable({"b.example", "both.example"}), *tableB, error));
  state.SetDomestic(tableA);
  std::atomic<bool> stop{false};
  // The threads only count, and the check is made after the join, so no gtest assertion runs
  // outside the main thread.
  std::atomic<long> decisions{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      HostKey both;
      CanonicalHost("www.both.example", both);
      while (!stop) {
        // Every table holds both.example: a decision on a table half
        // replaced or freed would not find it.
        RouteReason why;
        if (state.Decide(both, &why) != Route::Direct || why.detail != "both.example") ++wrong;
        ++decisions;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    auto t = std::make_shared<DomainTable>();
    ASSERT_TRUE(DomainTable::Parse(MakeDomainTable({i % 2 ? "a.example" : "b.example", "both.example"}), *t, error));
    // The test gives its own reference away, so the state's is the only lasting one. Replacing the
    // table can then free the old one at once, unless a deciding thread holds a share in it for
    // the length of its call. That is the case this test is after.
    state.SetDomestic(std::move(t));
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::printf("%ld decisions during 2000 replacements of the table\n", decisions.load());
  HostKey a;
  CanonicalHost("a.example", a);
  EXPECT_EQ(state.Decide(a), Route::Direct);  // the last one (i = 1999) holds a.example
}
