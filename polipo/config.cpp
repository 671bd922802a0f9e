// Reader of pconfig: polipo's "name = value" syntax, checked value by value.
// Assumes the file is small (it is read whole) and ASCII (a UTF-8 byte-order
// mark at its start is skipped); every problem is
// reported as one line naming the file, the line and the setting.
#include "config.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "asio/ip/address.hpp"

namespace polipo {
namespace {

// A string of nothing but white space leaves b equal to e and gives an empty result. The casts
// matter: isspace must not be given a negative value, which a plain char above 127 can be.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool ParseInt(const std::string& v, long lo, long hi, long& out) {
  // Nine digits at most keep n below 1,000,000,000, so it fits even where long has 32 bits, and
  // the range check never sees an overflowed number. Signs are refused, leading zeros are not.
  if (v.empty() || v.size() > 9) return false;
  long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return false;
  out = n;
  return true;
}

// Durations as polipo writes them: a number of seconds, or with s, m or h.
bool ParseSeconds(const std::string& v, long& out) {
  if (v.empty()) return false;
  long mult = 1;
  std::string digits = v;
  char last = v.back();
  if (last == 's' || last == 'm' || last == 'h') {
    // "2h" becomes "2" times 3600, 7200 seconds. A lone "h" leaves no digits, which ParseInt
    // refuses.
    mult = last == 's' ? 1 : last == 'm' ? 60 : 3600;
    digits.pop_back();
  }
  long n;
  // The number is limited before it is multiplied, so the product is at most 86400 * 3600 =
  // 311,040,000 and cannot overflow. "25h" passes the first test but gives 90000 and fails the
  // second.
  if (!ParseInt(digits, 1, 86400, n) || n * mult > 86400) return false;
  out = n * mult;
  return true;
}

// Writes out only when the word is known, so a bad value leaves the setting as it was.
bool ParseBool(const std::string& v, bool& out) {
  std::string l;
  for (char c : v) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "true" || l == "yes" || l == "1" || l == "on") {
    out = true;
    return true;
  }
  if (l == "false" || l == "no" || l == "0" || l == "off") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  std::string h, p;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // In "[::1]:1080" close is 4, the host "::1" and the port "1080". The length is tested first
    // so that the character after the bracket exists when it is read.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    // A second colon outside brackets is refused: in "::1:1080" nothing tells where the address
    // ends and the port begins.
    if (colon == std::string::npos || text.find(':') != colon) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  long n;
  if (h.empty() || !ParseInt(p, 1, 65535, n)) return false;
  for (char c : h) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_')) return false;
  }
  // Both results are written only here, after every check, so a refused text changes neither.
  host = h;
  port = static_cast<uint16_t>(n);
  return true;
}

bool ParseHostPortList(const std::string& text, std::vector<HostPort>& out, std::string& why) {
  std::vector<HostPort> list;
  std::string item;
  auto take = [&]() {
    if (item.empty()) return true;
    HostPort hp;
    if (!SplitHostPort(item, hp.host, hp.port)) {
      why = "\"" + item + "\" is not host:port with a port from 1 to 65535";
      return false;
    }
    item.clear();
    list.push_back(hp);
    return true;
  };
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!take()) return false;
    } else {
      item += c;
    }
  }
  if (!take()) return false;
  if (list.empty()) {
    why = "no host:port given";
    return false;
  }
  if (list.size() > kMaxSocksParents) {
    why = "more than " + std::to_string(kMaxSocksParents) + " parents";
    return false;
  }
  out = std::move(list);
  return true;
}

ConfigResult ParseConfig(const std::string& text, const std::string& source, ProxyConfig& config) {
  ConfigResult r;
  // Windows editors may start a UTF-8 file with a byte-order mark.
  static const char kBom[] = "\xEF\xBB\xBF";
  std::istringstream in(text.compare(0, 3, kBom) == 0 ? text.substr(3) : text);
  std::string raw;
  int lineNo = 0;
  auto fail = [&](const std::string& what) {
    r.ok = false;
    r.error = source + ":" + std::to_string(lineNo) + ": " + what;
    return r;
  };
  while (std::getline(in, raw)) {
    ++lineNo;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected \"name = value\"");
    std::string name = Trim(line.substr(0, eq));
    std::string rest = Trim(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += rest[i];
        }
      }
      if (!closed) return fail(name + ": unterminated quoted string");
      std::string tail = Trim(rest.substr(i));
      if (!tail.empty() && tail[0] != '#') return fail(name + ": text after the quoted value");
    } else {
      size_t hash = rest.find('#');
      value = Trim(hash == std::string::npos ? rest : rest.substr(0, hash));
    }
    if (name.empty()) return fail("missing name before '='");
    auto bad = [&](const std::string& expected) {
      return fail(name + ": bad value \"" + value + "\" (" + expected + ")");
    };
    long n;
    if (name == "proxyAddress") {
      asio::error_code ec;
      auto addr = asio::ip::make_address(value, ec);
      if (ec || !addr.is_loopback()) return bad("a loopback address such as 127.0.0.1");
      config.proxyAddress = value;
    } else if (name == "proxyPort") {
      if (!ParseInt(value, 1, 65535, n)) return bad("a port from 1 to 65535");
      config.proxyPort = static_cast<uint16_t>(n);
    } else if (name == "socksParentProxy") {
      std::string why;
      if (value.empty()) {
        config.socksParents.clear();
      } else if (!ParseHostPortList(value, config.socksParents, why)) {
        return bad("host:port with a port from 1 to 65535, or several separated by commas: " + why);
      }
    } else if (name == "socksProxyType") {
      if (value != "socks5") return bad("only socks5 is supported");
    } else if (name == "verbose") {
      if (!ParseBool(value, config.verbose)) return bad("true or false");
    } else if (name == "clientTimeout" || name == "serverTimeout" || name == "idleTimeout" || name == "tunnelTimeout" ||
               name == "lanTunnelTimeout") {
      if (!ParseSeconds(value, n)) return bad("seconds from 1 to 86400, optionally with s, m or h");
      (name == "clientTimeout"   ? config.clientTimeout
       : name == "serverTimeout" ? config.serverTimeout
       : name == "idleTimeout"   ? config.idleTimeout
       : name == "tunnelTimeout" ? config.tunnelTimeout
                                 : config.lanTunnelTimeout) = static_cast<int>(n);
    } else if (name == "maxConnections") {
      if (!ParseInt(value, 1, 100000, n)) return bad("a number from 1 to 100000");
      config.maxConnections = static_cast<int>(n);
    } else if (name == "lanConnections" || name == "lanPeerConnections") {
      if (!ParseInt(value, 1, 100000, n)) return bad("a number from 1 to 100000");
      (name == "lanConnections" ? config.lanConnections : config.lanPeerConnections) = static_cast<int>(n);
    } else if (name == "workerThreads") {
      if (!ParseInt(value, 1, 64, n)) return bad("a number from 1 to 64");
      config.workerThreads = static_cast<int>(n);
    } else if (name == "domesticDomainsFile" || name == "cnRangesFile") {
      (name == "domesticDomainsFile" ? config.domesticDomainsFile : config.cnRangesFile) = value;
    } else {
      r.warnings.push_back(source + ":" + std::to_string(lineNo) + ": unknown setting \"" + name + "\" ignored");
    }
  }
  if (config.socksParents.empty()) {
    lineNo = 0;
    r.ok = false;
    r.error = source + ": socksParentProxy is not set";
    return r;
  }
  r.ok = true;
  return r;
}

ConfigResult LoadConfigFile(const std::string& path, ProxyConfig& config) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ConfigResult r;
    r.error = path + ": cannot read the configuration file";
    return r;
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  // The shift binds tighter than the comparison: a text of more than 1,048,576 bytes is refused,
  // one of exactly that size is still parsed.
  if (f.bad() || ss.str().size() > 1 << 20) {
    ConfigResult r;
    r.error = path + ": cannot read the configuration file";
    return r;
  }
  return ParseConfig(ss.str(), path, config);
}

}  // namespace polipo
