// What the router's decision costs per request with the full tables: the
// built-in domestic domains and the CN address table as built beside the
// program, and a rules file of 2,000 user rules (domains and networks). For
// each kind of host it prints the mean time of one decision (canonical form
// and decision together, as a request pays them), then the tables' sizes and
// the process's peak resident memory. A benchmark, not a test: it prints.
//
//   polipo_route_bench BINDIR        (BINDIR holds domestic-domains.txt, cn-ranges.dat)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "router.h"

using namespace polipo;

namespace {

std::string Read(const std::string& path)
{
    std::string text;
    bool truncated = false;
    if (!ReadFileLimited(path, 64 << 20, text, truncated)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return text;
}

long PeakKib()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: polipo_route_bench BINDIR\n");
        return 2;
    }
    std::string dir = argv[1];
    long before = PeakKib();
    DomainSet domestic = ParseDomainList(Read(dir + "/domestic-domains.txt"));
    CnTable cn;
    std::string error;
    if (!ParseCnTable(Read(dir + "/cn-ranges.dat"), cn, error)) {
        std::fprintf(stderr, "cn-ranges.dat: %s\n", error.c_str());
        return 1;
    }
    std::string rulesText;
    for (int i = 0; i < 1000; ++i)
        rulesText += "direct site" + std::to_string(i) + ".example\n";
    for (int i = 0; i < 500; ++i)
        rulesText += "proxy 10." + std::to_string(i % 250) + "." + std::to_string(i / 250) + ".0/24\n";
    for (int i = 0; i < 500; ++i)
        rulesText += "direct 2001:db8:" + std::to_string(i) + "::/48\n";
    RuleSet rules = ParseRules(rulesText);
    long loaded = PeakKib();

    struct Kind {
        const char* name;
        std::vector<std::string> hosts;
    } kinds[] = {
        {"listed name (subdomain)", {"www.baidu.com", "img01.alicdn.com", "a.b.c.qq.com", "news.sina.com.cn"}},
        {"foreign name (no match)", {"www.google.com", "a.b.c.d.e.example.net", "github.com", "en.wikipedia.org"}},
        {"user rule name", {"www.site17.example", "site999.example"}},
        {"IPv4 literal in CN", {"114.114.114.114", "223.5.5.5"}},
        {"IPv4 literal not in CN", {"8.8.8.8", "1.1.1.1", "93.184.216.34"}},
        {"IPv6 literal", {"2400:3200::1", "2001:4860:4860::8888", "[2001:db8:7::1]:443"}},
    };
    std::printf("%-28s %10s %12s\n", "decision (bypass_cn)", "ns each", "direct share");
    volatile int sink = 0;
    for (const auto& k : kinds) {
        const int n = 200000;
        int direct = 0;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            HostKey h;
            CanonicalHost(k.hosts[i % k.hosts.size()], h);
            direct += Decide(h, ProxyMode::BypassCn, rules, domestic, cn) == Route::Direct;
        }
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
        sink = sink + direct;
        std::printf("%-28s %10.0f %11.0f%%\n", k.name, ns, 100.0 * direct / n);
    }
    size_t nameBytes = 0;
    for (const auto& s : domestic.names)
        nameBytes += sizeof(s) + s.capacity() + 16;
    std::printf("\ntables: %zu domestic domains (about %zu KiB), CN ranges of %s: %zu IPv4 + %zu IPv6 (%zu KiB), "
                "%zu user rules\n",
                domestic.names.size(), nameBytes / 1024, cn.date.c_str(), cn.v4.size(), cn.v6.size(), cn.Bytes() / 1024,
                rules.rules);
    std::printf("peak resident: %ld KiB before the tables, %ld KiB with tables and rules loaded (+%ld KiB)\n", before,
                loaded, loaded - before);
    return 0;
}
