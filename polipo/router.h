// The router: which of the two ways to an origin (direct, or through the SSH
// tunnel's SOCKS listener) a request takes, decided from the request's host
// alone. In this order:
//   1. the user's rules (rules.txt), in both modes: the most specific rule
//      wins (the longest domain, the longest network prefix);
//   2. in bypass_cn only: loopback, private and link-local addresses and names
//      without a dot go direct;
//   3. in bypass_cn only: the built-in list of domestic domains goes direct;
//   4. in bypass_cn only: a literal address in a CN range goes direct;
//   5. everything else goes through the tunnel.
// A name is never looked up here: routing a name needs no DNS, so a name that
// goes through the tunnel is never resolved on this machine.
//
// The pure parts (host forms, rule text, tables, the decision) are separate
// from RoutingState, which holds what changes while the proxy runs (the mode,
// the rules reread when their file changes) for the worker threads.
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

namespace polipo {

enum class Route { Direct, Tunnel };
enum class ProxyMode { Global, BypassCn };

const char* RouteName(Route r);     // "direct", "tunnel"
const char* ModeName(ProxyMode m);  // "global", "bypass_cn"
bool ParseMode(std::string_view text, ProxyMode& out);

using V6Bytes = std::array<uint8_t, 16>;

// A host in the one form every rule and table is compared in: names in
// lower case ASCII (international labels in their xn-- form), without a
// trailing dot; addresses as numbers (an IPv4-mapped IPv6 address is IPv4).
struct HostKey {
  enum class Kind { Name, V4, V6 } kind = Kind::Name;
  std::string name;
  uint32_t v4 = 0;
  V6Bytes v6{};
};

// Accepts a name, an IPv4 or IPv6 literal (bare or in brackets), each
// optionally with ":port"; a trailing dot, upper case and UTF-8 labels are
// normalised. False for anything that is no usable host.
bool CanonicalHost(std::string_view text, HostKey& out);

// One label of Unicode code points in the ASCII form of international names
// (RFC 3492, without the "xn--"); false when it cannot be encoded.
bool PunycodeEncode(const std::u32string& label, std::string& out);

// The user's rules: "direct example.com", "proxy 2001:db8::/32", '#' starts a
// comment. A line that cannot be used is skipped and described in `problems`
// ("line 7: ..."); the rest apply.
struct RuleSet {
  std::unordered_map<std::string, Route> domains;
  // Networks by prefix length, longest first; each keyed by the masked address.
  std::vector<std::pair<int, std::unordered_map<uint32_t, Route>>> v4;
  std::vector<std::pair<int, std::unordered_map<std::string, Route>>> v6;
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

// The built-in domestic domains: one a line, '#' comments.
struct DomainSet {
  std::unordered_set<std::string> names;
  std::vector<std::string> problems;
};
DomainSet ParseDomainList(std::string_view text);

// CN address ranges, sorted and disjoint, inclusive at both ends.
struct CnTable {
  std::vector<std::pair<uint32_t, uint32_t>> v4;
  std::vector<std::pair<V6Bytes, V6Bytes>> v6;
  std::string date;  // of the data set
  bool Contains(const HostKey& h) const;
  size_t Bytes() const { return v4.size() * sizeof(v4[0]) + v6.size() * sizeof(v6[0]); }
};
// The converted table's format (written by polipo/cn_ranges.py at build time).
// False with a reason when the bytes are not a valid table.
bool ParseCnTable(std::string_view bytes, CnTable& out, std::string& error);

// Loopback, RFC 1918 and fc00::/7, link-local.
bool IsLocalAddress(const HostKey& h);

Route Decide(const HostKey& host, ProxyMode mode, const RuleSet& rules, const DomainSet& domestic, const CnTable& cn);

// What the worker threads share: the mode, the current rules and the
// built-in tables. Decide() may be called from any thread.
class RoutingState {
 public:
  using LogFn = std::function<void(const std::string&)>;
  explicit RoutingState(LogFn log = nullptr);

  void SetMode(ProxyMode m);
  ProxyMode Mode() const { return static_cast<ProxyMode>(mode_.load(std::memory_order_relaxed)); }

  DomainSet domestic;
  CnTable cn;

  // The rules file; empty: none. Reread by CheckRules when its size or time
  // of change differs from what was read last.
  void SetRulesFile(const std::string& path);
  void CheckRules();
  std::shared_ptr<const RuleSet> Rules() const;

  Route Decide(const HostKey& host) const;
  // Counts changes of mode and rules, for what is derived from them (the PAC).
  uint64_t Generation() const { return generation_.load(); }

  void Log(const std::string& line) const {
    if (log_) log_(line);
  }

 private:
  LogFn log_;
  std::atomic<int> mode_{static_cast<int>(ProxyMode::Global)};
  std::atomic<uint64_t> generation_{0};
  mutable std::mutex mutex_;
  std::shared_ptr<const RuleSet> rules_;
  std::mutex fileMutex_;  // what follows: the rules file's path and state
  std::string rulesPath_;
  // Bad lines already reported (line number and text): each is reported once.
  std::unordered_set<std::string> reported_;
  bool rulesSeen_ = false;  // the file existed at the last check
  int64_t rulesTime_ = 0;
  uint64_t rulesSize_ = 0;
};

// Reads a whole file (at most `limit` bytes; `truncated` set when there was
// more). False when it cannot be opened. The path is UTF-8.
bool ReadFileLimited(const std::string& path, size_t limit, std::string& out, bool& truncated);

}  // namespace polipo
