// The router; see router.h.
#include "router.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <idn2.h>

#include "asio/ip/address.hpp"

namespace polipo {
namespace {

// Carriage returns count as blanks, so files with CRLF line ends parse like those with LF. The
// result is a view into the caller's text and is valid only as long as that text.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Used for ports and prefix lengths. An empty string is refused, so "host:" is no valid host, and
// the cap of five digits checks the length only: 99999 passes.
bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool NameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// An international name (any byte above ASCII) in its ASCII form, mapped as
// browsers map it before they send it: UTS #46 with nontransitional
// processing (capitals and full-width forms folded, "ß" kept, the ideographic
// and full-width full stops taken for dots), IDNA2008's checks, then
// Punycode; libidn2 does all of it, the same in both builds. False when the
// name is not valid UTF-8 or not a valid international name.
bool AsciiForm(std::string_view text, std::string& out) {
  if (text.size() > 253 * 4 || text.find('\0') != std::string_view::npos) return false;
  char* ascii = nullptr;
  int rc = idn2_to_ascii_8z(std::string(text).c_str(), &ascii, IDN2_NONTRANSITIONAL);
  if (rc == IDN2_OK && ascii) out = ascii;
  idn2_free(ascii);
  return rc == IDN2_OK;
}

// Lower case, xn-- labels, checked; false when it is no usable name.
bool CanonicalName(std::string_view text, std::string& out) {
  out.clear();
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::string ascii;
      return AsciiForm(text, ascii) && CanonicalName(ascii, out);
    }
  }
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    std::string_view label = text.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (!out.empty()) out += '.';
    for (char c : label) {
      char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (!NameChar(l)) return false;
      out += l;
    }
    start = dot + 1;
    if (dot == text.size()) break;
  }
  // A last label of digits alone is no name (no top-level domain is one):
  // "300.1.1.1" is a bad address, not a name.
  size_t last = out.rfind('.');
  if (out.find_first_not_of("0123456789", last == std::string::npos ? 0 : last + 1) == std::string::npos) return false;
  return out.size() <= 253;
}

bool ParseAddress(std::string_view text, HostKey& out) {
  // A name (a character that is neither a digit nor a dot, and no colon)
  // is no address of either kind: not handed to the parser, whose copy of
  // the text and attempts cost a request more than its whole decision.
  if (text.find(':') == std::string_view::npos && text.find_first_not_of("0123456789.") != std::string_view::npos)
    return false;
  asio::error_code ec;
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.scope_id() != 0) return false;
    if (v6.is_v4_mapped()) {
      out.kind = HostKey::Kind::V4;
      out.v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint();
      return true;
    }
    out.kind = HostKey::Kind::V6;
    out.v6 = v6.to_bytes();
    return true;
  }
  // Only the dotted quad counts as an address: "1.2" or "0x7f.1" are no
  // literals a browser would send, and are not taken for one.
  int dots = 0;
  for (char c : text) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  if (dots != 3) return false;
  out.kind = HostKey::Kind::V4;
  out.v4 = addr.to_v4().to_uint();
  return true;
}

uint32_t MaskV4(uint32_t a, int bits) { return bits == 0 ? 0 : a & (~uint32_t(0) << (32 - bits)); }

// Returns the 16 raw bytes as a string because that is the key type of the IPv6 rule maps, for
// which the standard library has a hash. The string may hold zero bytes, so its length matters.
std::string MaskV6(const V6Bytes& a, int bits) {
  std::string out(reinterpret_cast<const char*>(a.data()), 16);
  for (int i = 0; i < 16; ++i) {
    // The number of leading bits of byte i that survive. For 33 bits, bytes 0 to 3 keep 8 each,
    // byte 4 keeps 1 (mask 0x80) and the rest become zero.
    int keep = std::clamp(bits - i * 8, 0, 8);
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) & (keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF));
  }
  return out;
}

template <typename Map, typename Key>
void AddNet(std::vector<std::pair<int, Map>>& byLength, int bits, const Key& key, RuleEntry r) {
  auto it = std::find_if(byLength.begin(), byLength.end(), [&](const auto& p) { return p.first == bits; });
  if (it == byLength.end()) {
    byLength.emplace_back(bits, Map());
    std::sort(byLength.begin(), byLength.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    it = std::find_if(byLength.begin(), byLength.end(), [&](const auto& p) { return p.first == bits; });
  }
  it->second.emplace(key, r);  // an earlier rule for the same network stays
}

// Looks a name and then each of its parent domains up in `lookup`, the name
// itself first: the most specific match wins, on label boundaries only.
template <typename F>
bool ForEachSuffix(const std::string& name, F lookup, size_t maxLabels = 255) {
  size_t at = 0;
  // Suffixes of more labels than the longest entry cannot match.
  for (size_t labels = static_cast<size_t>(std::count(name.begin(), name.end(), '.')) + 1; labels > maxLabels; --labels)
    at = name.find('.', at) + 1;
  for (;;) {
    if (lookup(std::string_view(name).substr(at))) return true;
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) return false;
    at = dot + 1;
  }
}

}  // namespace

const char* RouteName(Route r) { return r == Route::Direct ? "direct" : "tunnel"; }
const char* ModeName(ProxyMode m) { return m == ProxyMode::BypassCn ? "bypass_cn" : "global"; }

bool ParseMode(std::string_view text, ProxyMode& out) {
  text = TrimView(text);
  if (text == "global") {
    out = ProxyMode::Global;
    return true;
  }
  if (text == "bypass_cn") {
    out = ProxyMode::BypassCn;
    return true;
  }
  return false;
}

bool CanonicalHost(std::string_view text, HostKey& out) {
  text = TrimView(text);
  if (text.empty()) return false;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = text.substr(close + 1);
    // After the bracket only nothing or ":" with one to five digits may follow.
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return false;
    std::string_view inside = text.substr(1, close - 1);
    return inside.find(':') != std::string_view::npos && ParseAddress(inside, out);
  }
  size_t colons = std::count(text.begin(), text.end(), ':');
  // Two or more colons can only be a bare IPv6 literal, so no port is split off: "::1:80" is an
  // address as a whole.
  if (colons >= 2) return ParseAddress(text, out);  // IPv6, or IPv4-mapped
  if (colons == 1) {
    size_t colon = text.find(':');
    if (!AllDigits(text.substr(colon + 1))) return false;
    text = text.substr(0, colon);
  }
  // "1.2.3.4." must be tried as an address without its dot, or it would reach CanonicalName and
  // fail there for its numeric last label.
  if (!text.empty() && text.back() == '.' && text.size() > 1) {
    std::string_view bare = text.substr(0, text.size() - 1);
    if (ParseAddress(bare, out)) return true;
  }
  // Addresses are tried before names. Text that fails as an address goes on to CanonicalName,
  // which refuses a numeric last label, so "1.2.3" does not turn into a name.
  if (ParseAddress(text, out)) return true;
  out.kind = HostKey::Kind::Name;
  return CanonicalName(text, out.name);
}

namespace {

// The lines of a rules or domain file that say something: '#' starts a
// comment, blanks around are dropped and empty lines skipped; Number() is the
// line's number in the file, counting every line.
class ContentLines {
 public:
  // Keeps a view only: the text must outlive this object and the lines it returns.
  explicit ContentLines(std::string_view text) : text_(text) {}
  bool Next(std::string_view& line) {
    while (pos_ < text_.size()) {
      size_t end = text_.find('\n', pos_);
      if (end == std::string_view::npos) end = text_.size();
      line = text_.substr(pos_, end - pos_);
      // Without a final newline this ends one past the text, which the loop condition takes as the
      // end.
      pos_ = end + 1;
      ++number_;
      size_t hash = line.find('#');
      if (hash != std::string_view::npos) line = line.substr(0, hash);
      line = TrimView(line);
      if (!line.empty()) return true;
    }
    return false;
  }
  size_t Number() const { return number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t number_ = 0;
};

}  // namespace

RuleSet ParseRules(std::string_view text) {
  RuleSet rs;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  ContentLines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    auto problem = [&](const std::string& why) {
      if (++rs.badLines <= RuleSet::kMaxProblems) {
        rs.problems.emplace_back("line " + std::to_string(lines.Number()) + ": " + why,
                                 std::string(line.substr(0, 200)));
      }
    };
    size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) {
      problem("expected \"direct\" or \"proxy\" and a domain or network");
      continue;
    }
    std::string action(line.substr(0, gap));
    for (char& c : action) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view what = TrimView(line.substr(gap));
    RuleEntry route{Route::Tunnel, lines.Number()};
    if (action == "direct") {
      route.route = Route::Direct;
    } else if (action == "proxy") {
      route.route = Route::Tunnel;
    } else {
      problem("unknown action (expected \"direct\" or \"proxy\")");
      continue;
    }
    if (what.find_first_of(" \t") != std::string_view::npos) {
      problem("more than one domain or network");
      continue;
    }
    size_t slash = what.find('/');
    if (slash != std::string_view::npos) {
      HostKey net;
      std::string_view bitsText = what.substr(slash + 1);
      if (!ParseAddress(what.substr(0, slash), net) || bitsText.empty() || bitsText.size() > 3 ||
          !AllDigits(bitsText)) {
        problem("not a network (address/bits)");
        continue;
      }
      int bits = std::stoi(std::string(bitsText));
      bool v4 = net.kind == HostKey::Kind::V4 && what.find(':') == std::string_view::npos;
      if (bits > (v4 ? 32 : 128)) {
        problem("prefix longer than the address");
        continue;
      }
      if (v4 ? MaskV4(net.v4, bits) != net.v4
             : MaskV6(net.v6, bits) != std::string(reinterpret_cast<const char*>(net.v6.data()), 16)) {
        problem("address has bits set past its prefix");
        continue;
      }
      if (v4) {
        AddNet(rs.v4, bits, net.v4, route);
      } else {
        if (net.kind == HostKey::Kind::V4) {
          problem("IPv4-mapped network; write it as IPv4");
          continue;
        }
        AddNet(rs.v6, bits, MaskV6(net.v6, bits), route);
      }
      ++rs.rules;
      continue;
    }
    HostKey host;
    if (what.substr(0, 2) == "*.")
      what.remove_prefix(2);
    else if (what.substr(0, 1) == ".")
      what.remove_prefix(1);
    if (what.find(':') != std::string_view::npos && what.front() != '[' &&
        std::count(what.begin(), what.end(), ':') == 1) {
      problem("a port is no part of a rule");
      continue;
    }
    if (!CanonicalHost(what, host) || (what.front() == '[' && what.back() != ']')) {
      problem("not a domain, address or network");
      continue;
    }
    if (host.kind == HostKey::Kind::Name) {
      rs.domains.emplace(host.name, route);
      rs.domainLabels =
          std::max(rs.domainLabels, static_cast<size_t>(std::count(host.name.begin(), host.name.end(), '.')) + 1);
    } else if (host.kind == HostKey::Kind::V4) {
      AddNet(rs.v4, 32, host.v4, route);
    } else {
      AddNet(rs.v6, 128, MaskV6(host.v6, 128), route);
    }
    ++rs.rules;
  }
  return rs;
}

bool IsLocalAddress(const HostKey& h) {
  if (h.kind == HostKey::Kind::V4) {
    uint32_t a = h.v4;
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
           (a >> 16) == (169u << 8 | 254);
  }
  if (h.kind == HostKey::Kind::V6) {
    static const V6Bytes loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Masking with 0xFE covers both fc and fd; fe80::/10 takes the first byte and the top two bits
    // of the second.
    return h.v6 == loopback || (h.v6[0] & 0xFE) == 0xFC || (h.v6[0] == 0xFE && (h.v6[1] & 0xC0) == 0x80);
  }
  return false;
}

const char* ReasonName(RouteReason::Kind k) {
  switch (k) {
    case RouteReason::Kind::Rule: return "rule";
    case RouteReason::Kind::Global: return "global";
    case RouteReason::Kind::Plain: return "plain";
    case RouteReason::Kind::Local: return "local";
    case RouteReason::Kind::Domestic: return "domestic";
    case RouteReason::Kind::Cn: return "cn";
    case RouteReason::Kind::Abroad: break;
  }
  return "abroad";
}

namespace {

std::string NetText(const HostKey& host, int bits) {
  if (host.kind == HostKey::Kind::V4) return AddressText(MaskV4(host.v4, bits)) + "/" + std::to_string(bits);
  std::string masked = MaskV6(host.v6, bits);
  V6Bytes net;
  std::memcpy(net.data(), masked.data(), 16);
  return AddressText(net) + "/" + std::to_string(bits);
}

Route Because(RouteReason* why, Route r, RouteReason::Kind kind, std::string detail = {}, size_t line = 0) {
  if (why) {
    why->kind = kind;
    why->detail = std::move(detail);
    why->line = line;
  }
  return r;
}

}  // namespace

Route Decide(const HostKey& host, ProxyMode mode, const RuleSet& rules, const DomainTable& domestic, const CnTable& cn,
             RouteReason* why) {
  using K = RouteReason::Kind;
  bool bypass = mode == ProxyMode::BypassCn;
  if (host.kind == HostKey::Kind::Name) {
    const RuleEntry* rule = nullptr;
    std::string_view matched;
    // One key for every suffix: made for the whole name first, it holds the
    // shorter ones without another allocation.
    std::string key;
    if (!rules.domains.empty() && ForEachSuffix(
                                      host.name,
                                      [&](std::string_view s) {
                                        key.assign(s.data(), s.size());
                                        auto it = rules.domains.find(key);
                                        if (it == rules.domains.end()) return false;
                                        rule = &it->second;
                                        matched = s;
                                        return true;
                                      },
                                      rules.domainLabels)) {
      return Because(why, rule->route, K::Rule, std::string(matched), rule->line);
    }
    if (!bypass) return Because(why, Route::Tunnel, K::Global);
    if (host.name.find('.') == std::string::npos) return Because(why, Route::Direct, K::Plain);
    std::string entry;
    if (domestic.Covers(host.name, why ? &entry : nullptr)) return Because(why, Route::Direct, K::Domestic, entry);
    return Because(why, Route::Tunnel, K::Abroad);
  }
  if (host.kind == HostKey::Kind::V4) {
    for (const auto& [bits, nets] : rules.v4) {
      auto it = nets.find(MaskV4(host.v4, bits));
      if (it != nets.end())
        return Because(why, it->second.route, K::Rule, why ? NetText(host, bits) : "", it->second.line);
    }
  } else {
    for (const auto& [bits, nets] : rules.v6) {
      auto it = nets.find(MaskV6(host.v6, bits));
      if (it != nets.end())
        return Because(why, it->second.route, K::Rule, why ? NetText(host, bits) : "", it->second.line);
    }
  }
  if (!bypass) return Because(why, Route::Tunnel, K::Global);
  if (IsLocalAddress(host)) return Because(why, Route::Direct, K::Local);
  if (!why) return cn.Contains(host) ? Route::Direct : Route::Tunnel;
  std::string range = cn.RangeOf(host);
  if (!range.empty()) return Because(why, Route::Direct, K::Cn, range);
  return Because(why, Route::Tunnel, K::Abroad);
}

RoutingState::RoutingState(LogFn log)
    : log_(std::move(log)),
      rules_(std::make_shared<RuleSet>()),
      domestic_(std::make_shared<DomainTable>()),
      cn_(std::make_shared<CnTable>()) {}

void RoutingState::SetDomestic(std::shared_ptr<const DomainTable> t) {
  if (!t) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    domestic_.swap(t);
  }
  ++generation_;
  // The table replaced is freed here, outside the lock, unless a decision
  // still holds it.
}

void RoutingState::SetCn(std::shared_ptr<const CnTable> t) {
  if (!t) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cn_.swap(t);
  }
  ++generation_;
}

std::shared_ptr<const DomainTable> RoutingState::Domestic() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return domestic_;
}

std::shared_ptr<const CnTable> RoutingState::Cn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cn_;
}

void RoutingState::SetMode(ProxyMode m) {
  // The generation rises only on a real change and after the new mode is stored, so setting the
  // same mode again does not make derived data stale.
  int old = mode_.exchange(static_cast<int>(m));
  if (old != static_cast<int>(m)) ++generation_;
}

void RoutingState::SetRulesFile(const std::string& path) {
  {
    // Lock order is fileMutex_, then mutex_, here and in CheckRules; taking them the other way
    // round elsewhere could deadlock. The block ends before CheckRules is called, because that
    // locks fileMutex_ again and the mutex is not recursive.
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (path == rulesPath_) return;
    rulesPath_ = path;
    rulesSeen_ = false;
    rulesTime_ = 0;
    rulesSize_ = 0;
    if (path.empty()) {
      std::lock_guard<std::mutex> rulesLock(mutex_);
      rules_ = std::make_shared<RuleSet>();
    }
  }
  if (path.empty()) ++generation_;
  CheckRules();
}

std::shared_ptr<const RuleSet> RoutingState::Rules() const {
  // Held just long enough to copy the pointer. The caller's copy keeps its rule set alive and
  // unchanged even when CheckRules puts another in place.
  std::lock_guard<std::mutex> lock(mutex_);
  return rules_;
}

void RoutingState::CheckRules() {
  // Held for the whole check, so two threads cannot reread the file at once or mix up its recorded
  // state. Routing does not wait for it, as Rules() takes only mutex_.
  std::lock_guard<std::mutex> fileLock(fileMutex_);
  if (rulesPath_.empty()) return;
  std::error_code ec;
  auto p = std::filesystem::u8path(rulesPath_);
  auto size = std::filesystem::file_size(p, ec);
  bool seen = !ec;
  int64_t when = 0;
  if (seen) {
    auto t = std::filesystem::last_write_time(p, ec);
    if (ec)
      seen = false;
    else
      when = static_cast<int64_t>(t.time_since_epoch().count());
  }
  if (seen == rulesSeen_ && (!seen || (when == rulesTime_ && size == rulesSize_))) return;
  rulesSeen_ = seen;
  rulesTime_ = when;
  rulesSize_ = seen ? size : 0;
  auto next = std::make_shared<RuleSet>();
  std::string text;
  bool truncated = false;
  if (!seen || !ReadFileLimited(rulesPath_, kMaxRulesBytes, text, truncated)) {
    if (seen) Log("rules: cannot read " + rulesPath_ + "; no rules apply");
  } else {
    if (truncated) {
      // Only whole lines within the limit count.
      size_t lastLine = text.rfind('\n');
      text.resize(lastLine == std::string::npos ? 0 : lastLine + 1);
    }
    *next = ParseRules(text);
    // Bounds the memory of reported lines; after clearing, old problems may be logged once more.
    // The key holds line number and text, so a bad line that moves or changes is reported anew.
    if (reported_.size() > 10000) reported_.clear();
    for (const auto& [problem, line] : next->problems) {
      if (reported_.insert(problem + '\n' + line).second) Log("rules: " + rulesPath_ + ": " + problem + "; skipped");
    }
    if (next->badLines > next->problems.size()) {
      Log("rules: " + rulesPath_ + ": " + std::to_string(next->badLines - next->problems.size()) +
          " more lines that cannot be used skipped");
    }
    if (truncated) {
      Log("rules: " + rulesPath_ + " is larger than 10 MB; what follows line " +
          std::to_string(std::count(text.begin(), text.end(), '\n')) + " is ignored");
    }
    Log("rules: " + std::to_string(next->rules) + " rules from " + rulesPath_);
  }
  {
    // Reading, parsing and logging are done by now, so threads that route wait only for this
    // exchange of pointers.
    std::lock_guard<std::mutex> lock(mutex_);
    rules_ = std::move(next);
  }
  // Comes after the exchange, so whoever sees the new number and then calls Rules() gets the new
  // rules or later ones.
  ++generation_;
}

Route RoutingState::Decide(const HostKey& host, RouteReason* why) const {
  std::shared_ptr<const RuleSet> rules;
  std::shared_ptr<const DomainTable> domestic;
  std::shared_ptr<const CnTable> cn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rules = rules_;
    domestic = domestic_;
    cn = cn_;
  }
  return polipo::Decide(host, Mode(), *rules, *domestic, *cn, why);
}

}  // namespace polipo
