// Unit tests of the SOCKS parents: the list as pconfig and the channel give
// it, the order in which a new connection tries them (fewest open first, the
// first on a tie, a parent at rest last) and the counting holds. The spread
// over real SOCKS servers is tested by proxy_e2e.py.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "control.h"
#include "parents.h"

using namespace polipo;
using asio::ip::tcp;

namespace {

tcp::endpoint Local(uint16_t port) { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port); }

std::vector<uint16_t> Ports(const std::vector<std::shared_ptr<SocksParent>>& order) {
  std::vector<uint16_t> out;
  for (const auto& p : order) out.push_back(p->endpoint.port());
  return out;
}

TEST(SocksParentList, TableOfTexts) {
  struct Case {
    const char* text;
    std::vector<uint16_t> ports;  // empty: refused
    const char* why;
  } cases[] = {
      {"127.0.0.1:10060", {10060}, nullptr},
      {"127.0.0.1:10060,127.0.0.1:10061", {10060, 10061}, nullptr},
      {" 127.0.0.1:10060 , [::1]:10061  127.0.0.1:10062,", {10060, 10061, 10062}, nullptr},
      {"", {}, "no host:port"},
      {" , ,", {}, "no host:port"},
      {"127.0.0.1:10060,127.0.0.1", {}, "\"127.0.0.1\" is not host:port"},
      {"127.0.0.1:10060,127.0.0.1:0", {}, "127.0.0.1:0"},
      {"127.0.0.1:1,127.0.0.1:2,127.0.0.1:3,127.0.0.1:4,127.0.0.1:5,127.0.0.1:6,127.0.0.1:7,127.0.0.1:8,"
       "127.0.0.1:9,127.0.0.1:10,127.0.0.1:11,127.0.0.1:12,127.0.0.1:13,127.0.0.1:14,127.0.0.1:15,127.0.0.1:16,"
       "127.0.0.1:17",
       {},
       "more than 16"},
  };
  for (const auto& c : cases) {
    std::vector<HostPort> list;
    std::string why;
    bool ok = ParseHostPortList(c.text, list, why);
    EXPECT_EQ(ok, !c.ports.empty()) << c.text;
    if (ok) {
      std::vector<uint16_t> ports;
      for (const auto& hp : list) ports.push_back(hp.port);
      EXPECT_EQ(ports, c.ports) << c.text;
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
  }
}

TEST(SocksParentList, PconfigAndChannel) {
  ProxyConfig cfg;
  auto r = ParseConfig("socksParentProxy = \"127.0.0.1:10060, 127.0.0.1:10161\"\n", "p", cfg);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(cfg.socksParents.size(), 2u);
  EXPECT_EQ(cfg.socksParents[1].port, 10161);
  r = ParseConfig("socksParentProxy = \"127.0.0.1:10060, 127.0.0.1\"\n", "p", cfg);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("p:1: socksParentProxy"), std::string::npos) << r.error;

  ControlCommand c = ParseControlLine("parents 127.0.0.1:10060,127.0.0.1:10161\r");
  EXPECT_EQ(c.kind, ControlCommand::Kind::Parents);
  EXPECT_EQ(c.parents.size(), 2u);
  EXPECT_EQ(ParseControlLine("parents 127.0.0.1").kind, ControlCommand::Kind::BadParents);
  EXPECT_EQ(ParseControlLine("parents ").kind, ControlCommand::Kind::BadParents);
  EXPECT_EQ(ParseControlLine("parentsx 127.0.0.1:1").kind, ControlCommand::Kind::Unknown);
}

TEST(SocksParents, FewestOpenFirstThenTheOneGivenAConnectionLatest) {
  SocksParents parents;
  ASSERT_TRUE(parents.SetList({Local(1), Local(2), Local(3)}));
  EXPECT_EQ(Ports(parents.Order()), (std::vector<uint16_t>{1, 2, 3}));  // none held yet: as listed
  // Six connections taking the head of the order in turn spread 2/2/2: once
  // every parent has one, the latest to get one is first on the tie.
  std::vector<ParentHold> holds(6);
  std::vector<uint16_t> got;
  for (auto& h : holds) {
    h.Hold(parents.Order().front());
    got.push_back(h.Parent()->endpoint.port());
  }
  EXPECT_EQ(got, (std::vector<uint16_t>{1, 2, 3, 3, 2, 1}));
  for (const auto& p : parents.Order()) EXPECT_EQ(p->open.load(), 2) << p->endpoint.port();
  holds[0].Release();  // one on 1 ends: 1 has the fewest
  EXPECT_EQ(Ports(parents.Order()), (std::vector<uint16_t>{1, 2, 3}));
  holds[1] = std::move(holds[2]);  // releases the hold on 2 it replaces, keeps the moved one's on 3
  EXPECT_EQ(Ports(parents.Order()), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(parents.Order()[2]->open.load(), 2);
  holds.clear();
  for (const auto& p : parents.Order()) EXPECT_EQ(p->open.load(), 0);
}

TEST(SocksParents, APageBesideADownloadKeepsOffTheDownloadsParent) {
  // A download holds a connection on 1 for long; then a page opens six. The
  // others fill first by count; on the ties that follow, 1 (whose one
  // connection is the oldest) comes last.
  SocksParents parents;
  ASSERT_TRUE(parents.SetList({Local(1), Local(2), Local(3), Local(4)}));
  ParentHold download;
  download.Hold(parents.Order().front());
  ASSERT_EQ(download.Parent()->endpoint.port(), 1);
  std::vector<ParentHold> page(6);
  std::vector<uint16_t> got;
  for (auto& h : page) {
    h.Hold(parents.Order().front());
    got.push_back(h.Parent()->endpoint.port());
  }
  EXPECT_EQ(got, (std::vector<uint16_t>{2, 3, 4, 4, 3, 2}));
}

TEST(SocksParents, ADownParentGetsNothingUntilItsRestIsOver) {
  SocksParents parents;
  ASSERT_TRUE(parents.SetList({Local(1), Local(2), Local(3)}));
  auto now = SocksParents::Clock::now();
  auto order = parents.Order(now);
  EXPECT_TRUE(SocksParents::MarkDown(*order[0], now));
  EXPECT_FALSE(SocksParents::MarkDown(*order[0], now));  // already down: no second log line
  // At rest it comes last, whatever its count: a last resort only.
  EXPECT_EQ(Ports(parents.Order(now)), (std::vector<uint16_t>{2, 3, 1}));
  EXPECT_EQ(Ports(parents.Order(now + SocksParents::kRest / 2)), (std::vector<uint16_t>{2, 3, 1}));
  // Its rest over, it is tried again in its place.
  EXPECT_EQ(Ports(parents.Order(now + SocksParents::kRest + std::chrono::milliseconds(1))),
            (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_TRUE(SocksParents::MarkUp(*order[0]));
  EXPECT_FALSE(SocksParents::MarkUp(*order[0]));
  EXPECT_EQ(Ports(parents.Order(now)), (std::vector<uint16_t>{1, 2, 3}));
  // Every parent down: all are still tried, in their order.
  for (auto& p : order) SocksParents::MarkDown(*p, now);
  EXPECT_EQ(Ports(parents.Order(now)), (std::vector<uint16_t>{1, 2, 3}));
}

TEST(SocksParents, ANewListKeepsTheCountsOfTheParentsThatStay) {
  SocksParents parents;
  ASSERT_TRUE(parents.SetList({Local(1), Local(2)}));
  ParentHold onTwo, onOne;
  onTwo.Hold(parents.Order().back());
  ASSERT_EQ(onTwo.Parent()->endpoint.port(), 2);
  onOne.Hold(parents.Order().front());
  EXPECT_FALSE(parents.SetList({}));  // refused: the list stays
  EXPECT_EQ(parents.List().size(), 2u);
  ASSERT_TRUE(parents.SetList({Local(3), Local(2), Local(3)}));  // a repeated address is one parent
  EXPECT_EQ(parents.List(), (std::vector<tcp::endpoint>{Local(3), Local(2)}));
  EXPECT_EQ(Ports(parents.Order()), (std::vector<uint16_t>{3, 2}));
  // The connection on the dropped parent 1 keeps its hold to its end.
  EXPECT_EQ(onOne.Parent()->open.load(), 1);
  onOne.Release();
  EXPECT_EQ(onOne.Parent(), nullptr);
}

TEST(SocksParents, HoldsFromManyThreadsCountExactly) {
  SocksParents parents;
  ASSERT_TRUE(parents.SetList({Local(1), Local(2), Local(3), Local(4)}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ParentHold h;
        h.Hold(parents.Order().front());
        if (i % 7 == 0) parents.SetList({Local(1), Local(2), Local(3), Local(4)});
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : parents.Order()) EXPECT_EQ(p->open.load(), 0);
}

}  // namespace
