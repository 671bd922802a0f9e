// What the router's decision costs per request with the full tables: the
// domestic domain table and the CN address table as built beside the
// program, and a rules file of 2,000 user rules (domains and networks; one
// row without them). For
// each kind of host it times every decision on its own (canonical form and
// decision together, as a request pays them) and prints the median, the
// 99th percentile and the mean over its hosts, then the tables' sizes, the
// time to read them and the process's peak resident memory. A benchmark, not a test: it
// prints. tests/bench/route runs it beside the same figures of an earlier
// polipo.
//
//   polipo_route_bench BINDIR SOURCEDIR   (BINDIR holds domestic-domains.dat and
//                                          cn-ranges.dat; SOURCEDIR is polipo/)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pac.h"
#include "router.h"

using namespace polipo;

namespace {

using Clock = std::chrono::steady_clock;

long PeakKib()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Names of the community list, each with a random first label or two in
// front, as requests name hosts below a listed domain.
std::vector<std::string> ListedSample(const std::string& source, size_t n)
{
    std::ifstream f(source + "/china-domains/accelerated-domains.china.conf");
    std::vector<std::string> names;
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 8, "server=/") != 0)
            continue;
        names.push_back(line.substr(8, line.find('/', 8) - 8));
    }
    std::mt19937 random(42);
    std::vector<std::string> out;
    const char* prefixes[] = {"", "www.", "img.", "a.b.", "static.cdn.", "m."};
    for (size_t i = 0; i < n && !names.empty(); ++i)
        out.push_back(prefixes[random() % 6] + names[random() % names.size()]);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: polipo_route_bench BINDIR SOURCEDIR\n");
        return 2;
    }
    std::string dir = argv[1];
    long before = PeakKib();
    auto start = Clock::now();
    std::shared_ptr<const DomainTable> domestic;
    std::shared_ptr<const CnTable> cn;
    std::string error;
    if (!LoadDomainTable(dir + "/domestic-domains.dat", domestic, error) ||
        !LoadCnTable(dir + "/cn-ranges.dat", cn, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    double loadMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::string rulesText;
    for (int i = 0; i < 1000; ++i)
        rulesText += "direct site" + std::to_string(i) + ".example\n";
    for (int i = 0; i < 500; ++i)
        rulesText += "proxy 10." + std::to_string(i % 250) + "." + std::to_string(i / 250) + ".0/24\n";
    for (int i = 0; i < 500; ++i)
        rulesText += "direct 2001:db8:" + std::to_string(i) + "::/48\n";
    RuleSet rules = ParseRules(rulesText);
    long loaded = PeakKib();

    RuleSet noRules;
    struct Kind {
        const char* name;
        std::vector<std::string> hosts;
        const RuleSet* rules;
    } kinds[] = {
        {"listed name (subdomain)", {"www.baidu.com", "img01.alicdn.com", "a.b.c.qq.com", "news.sina.com.cn"}, &rules},
        {"foreign name (no match)",
         {"www.google.com", "a.b.c.d.e.example.net", "github.com", "en.wikipedia.org"},
         &rules},
        {"user rule name", {"www.site17.example", "site999.example"}, &rules},
        {"IPv4 literal in CN", {"114.114.114.114", "223.5.5.5"}, &rules},
        {"IPv4 literal not in CN", {"8.8.8.8", "1.1.1.1", "93.184.216.34"}, &rules},
        {"IPv6 literal", {"2400:3200::1", "2001:4860:4860::8888", "[2001:db8:7::1]:443"}, &rules},
        {"sample of the list (20000)", ListedSample(argv[2], 20000), &rules},
        {"the same, no user rules", ListedSample(argv[2], 20000), &noRules},
    };
    // Each host of a kind (its list repeated to 20,000) is decided once in
    // each of five passes over the list; a host's cost is the median of its
    // five, so that an interrupt or a neighbour's burst on this machine does
    // not count as the decision's. The p99 of single calls is printed beside.
    std::printf("%-28s %8s %8s %8s %9s %8s %12s\n", "decision (bypass_cn), ns", "median", "p99", "mean", "p99/1us",
                "p99 once", "direct share");
    std::vector<double> allHosts;
    const int kPerKind = 20000, kPasses = 5;
    for (const auto& k : kinds) {
        std::vector<std::vector<double>> times(kPerKind);
        std::vector<double> single;
        int direct = 0;
        for (int pass = 0; pass < kPasses; ++pass) {
            for (int i = 0; i < kPerKind; ++i) {
                const std::string& text = k.hosts[i % k.hosts.size()];
                auto t0 = Clock::now();
                HostKey h;
                CanonicalHost(text, h);
                Route r = Decide(h, ProxyMode::BypassCn, *k.rules, *domestic, *cn);
                auto t1 = Clock::now();
                double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
                direct += r == Route::Direct;
                times[i].push_back(ns);
                single.push_back(ns);
            }
        }
        // The mean as the earlier benchmark took it: one clock around a pass,
        // none around each call; the median of three passes.
        std::vector<double> means;
        for (int pass = 0; pass < 3; ++pass) {
            auto begin = Clock::now();
            for (int i = 0; i < kPerKind; ++i) {
                HostKey h;
                CanonicalHost(k.hosts[i % k.hosts.size()], h);
                direct += Decide(h, ProxyMode::BypassCn, *k.rules, *domestic, *cn) == Route::Direct;
            }
            means.push_back(std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / kPerKind);
        }
        std::sort(means.begin(), means.end());
        double mean = means[1];
        std::vector<double> perHost;
        for (auto& t : times) {
            std::sort(t.begin(), t.end());
            perHost.push_back(t[t.size() / 2]);
        }
        allHosts.insert(allHosts.end(), perHost.begin(), perHost.end());
        std::sort(perHost.begin(), perHost.end());
        std::sort(single.begin(), single.end());
        double p99 = perHost[perHost.size() * 99 / 100];
        std::printf("%-28s %8.0f %8.0f %8.0f %9.2f %8.0f %11.0f%%\n", k.name, perHost[perHost.size() / 2], p99, mean,
                    p99 / 1000.0, single[single.size() * 99 / 100], 100.0 * direct / (single.size() + 3 * kPerKind));
    }
    std::sort(allHosts.begin(), allHosts.end());
    double p99 = allHosts[allHosts.size() * 99 / 100];
    std::printf("%-28s %8.0f %8.0f %8s %9.2f\n", "all kinds", allHosts[allHosts.size() / 2], p99, "", p99 / 1000.0);
    std::printf("\ntables: %zu domestic domains of %s (%zu KiB), CN ranges of %s: %zu IPv4 + %zu IPv6 (%zu KiB), "
                "%zu user rules; read and checked in %.1f ms\n",
                domestic->Size(), domestic->Date().c_str(), domestic->Bytes() / 1024, cn->date.c_str(), cn->v4.size(),
                cn->v6.size(), cn->Bytes() / 1024, rules.rules, loadMs);
    auto pacStart = Clock::now();
    std::string pac = BuildPac(ProxyMode::BypassCn, rules, *domestic, "127.0.0.1:8123");
    std::printf("the PAC in bypass_cn: %zu bytes (%.2f of the 1 MiB browsers take), made in %.1f ms\n", pac.size(),
                pac.size() / 1048576.0, std::chrono::duration<double, std::milli>(Clock::now() - pacStart).count());
    std::printf("peak resident: %ld KiB before the tables, %ld KiB with tables and rules loaded (+%ld KiB)\n", before,
                loaded, loaded - before);
    return 0;
}
