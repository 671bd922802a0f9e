// The router: which of the two ways to an origin (direct, or through the SSH
// tunnel's SOCKS listener) a request takes, decided from the request's host
// alone. In this order:
//   1. the user's rules (rules.txt), in both modes: the most specific rule
//      wins (the longest domain, the longest network prefix);
//   2. in bypass_cn only: loopback, private and link-local addresses and names
//      without a dot go direct;
//   3. in bypass_cn only: the domestic domain table goes direct;
//   4. in bypass_cn only: a literal address in a CN range goes direct;
//   5. everything else goes through the tunnel.
// A name is never looked up here: routing a name needs no DNS, so a name that
// goes through the tunnel is never resolved on this machine.
//
// The pure parts (host forms, rule text, the decision) are separate from
// RoutingState, which holds what changes while the proxy runs (the mode, the
// rules reread when their file changes, the tables when a newer one is
// loaded) for the worker threads. The tables themselves are in tables.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tables.h"

namespace polipo {

enum class Route { Direct, Tunnel };
enum class ProxyMode { Global, BypassCn };

const char* RouteName(Route r);     // "direct", "tunnel"
const char* ModeName(ProxyMode m);  // "global", "bypass_cn"
bool ParseMode(std::string_view text, ProxyMode& out);

// A host in the one form every rule and table is compared in: names in
// lower case ASCII (international names in the form browsers send: UTS #46
// mapping, nontransitional, then xn-- labels), without a trailing dot;
// addresses as numbers (an IPv4-mapped IPv6 address is IPv4).
struct HostKey {
  enum class Kind { Name, V4, V6 } kind = Kind::Name;
  std::string name;
  uint32_t v4 = 0;
  V6Bytes v6{};
};

// Accepts a name, an IPv4 or IPv6 literal (bare or in brackets), each
// optionally with ":port"; a trailing dot, upper case and UTF-8 names are
// normalised. False for anything that is no usable host (a UTF-8 name that
// is no valid international name among them).
bool CanonicalHost(std::string_view text, HostKey& out);

// One rule: where it sends its hosts, and its line in the file.
struct RuleEntry {
  Route route = Route::Tunnel;
  size_t line = 0;
};

// The user's rules: "direct example.com", "proxy 2001:db8::/32", '#' starts a
// comment. A line that cannot be used is skipped and described in `problems`
// ("line 7: ..."); the rest apply.
struct RuleSet {
  std::unordered_map<std::string, RuleEntry> domains;
  size_t domainLabels = 0;  // the most labels of a domain rule
  // Networks by prefix length, longest first; each keyed by the masked address.
  std::vector<std::pair<int, std::unordered_map<uint32_t, RuleEntry>>> v4;
  std::vector<std::pair<int, std::unordered_map<std::string, RuleEntry>>> v6;
  size_t rules = 0;
  // The first kMaxProblems bad lines ("line 7: ..." and the line's text);
  // all of them are counted.
  std::vector<std::pair<std::string, std::string>> problems;
  size_t badLines = 0;
  static constexpr size_t kMaxProblems = 100;
};

RuleSet ParseRules(std::string_view text);

// The most the rules file is read of; what follows is ignored with a log line.
constexpr size_t kMaxRulesBytes = 10 * 1024 * 1024;

// Loopback, RFC 1918 and fc00::/7, link-local.
bool IsLocalAddress(const HostKey& h);

// What decided a route, for a user who asks why a host took its way.
struct RouteReason {
  enum class Kind {
    Rule,      // the user's rule of `line` for `detail` (a domain or network)
    Global,    // the global mode: everything through the tunnel
    Plain,     // bypass_cn: a name without a dot
    Local,     // bypass_cn: a loopback, private or link-local address
    Domestic,  // bypass_cn: the domestic table's entry `detail`
    Cn,        // bypass_cn: the CN range `detail`
    Abroad,    // bypass_cn: none of the above
  };
  Kind kind = Kind::Abroad;
  size_t line = 0;
  std::string detail;
};
const char* ReasonName(RouteReason::Kind k);  // "rule", "global", ...

// The decision; `why` (when given) is told what made it.
Route Decide(const HostKey& host, ProxyMode mode, const RuleSet& rules, const DomainTable& domestic, const CnTable& cn,
             RouteReason* why = nullptr);

// What the worker threads share: the mode, the current rules and the
// tables. Decide() may be called from any thread; a table or rules replaced
// meanwhile stay alive for the decisions that hold them.
class RoutingState {
 public:
  using LogFn = std::function<void(const std::string&)>;
  explicit RoutingState(LogFn log = nullptr);

  void SetMode(ProxyMode m);
  ProxyMode Mode() const { return static_cast<ProxyMode>(mode_.load(std::memory_order_relaxed)); }

  // The tables, replaced whole; never null (empty tables at first).
  void SetDomestic(std::shared_ptr<const DomainTable> t);
  void SetCn(std::shared_ptr<const CnTable> t);
  std::shared_ptr<const DomainTable> Domestic() const;
  std::shared_ptr<const CnTable> Cn() const;

  // The rules file; empty: none. Reread by CheckRules when its size or time
  // of change differs from what was read last.
  void SetRulesFile(const std::string& path);
  void CheckRules();
  std::shared_ptr<const RuleSet> Rules() const;

  Route Decide(const HostKey& host, RouteReason* why = nullptr) const;
  // Counts changes of mode and rules, for what is derived from them (the PAC).
  uint64_t Generation() const { return generation_.load(); }

  void Log(const std::string& line) const {
    if (log_) log_(line);
  }

 private:
  LogFn log_;
  std::atomic<int> mode_{static_cast<int>(ProxyMode::Global)};
  std::atomic<uint64_t> generation_{0};
  mutable std::mutex mutex_;  // what follows: what a decision reads
  std::shared_ptr<const RuleSet> rules_;
  std::shared_ptr<const DomainTable> domestic_;
  std::shared_ptr<const CnTable> cn_;
  std::mutex fileMutex_;  // what follows: the rules file's path and state
  std::string rulesPath_;
  // Bad lines already reported (line number and text): each is reported once.
  std::unordered_set<std::string> reported_;
  bool rulesSeen_ = false;  // the file existed at the last check
  int64_t rulesTime_ = 0;
  uint64_t rulesSize_ = 0;
};

}  // namespace polipo
