// The PAC text; see pac.h. Names and addresses in it come from the rules and
// the list after canonicalisation (lower-case letters, digits, '-', '_', '.'
// and hexadecimal digits), so nothing from the rules file can break out of
// the script's string literals.
//
// The whole script is one statement: FindProxyForURL is made by a function
// that runs once, and the mode, the rules and the helpers live in that
// function's scope, so a web page that runs the PAC as a script (where a
// browser does not refuse it for its type) finds nothing it can read.
#include "pac.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace polipo {
namespace {

const char kFunctions[] = R"js(
function v4(h) {
  var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(h);
  if (!m) return -1;
  var n = 0;
  for (var i = 1; i < 5; i++) {
    var b = parseInt(m[i], 10);
    if (b > 255) return -1;
    n = n * 256 + b;
  }
  return n;
}
function v6(h) {
  if (h.indexOf(":") < 0 || h.indexOf("%") >= 0) return null;
  var halves = h.split("::");
  if (halves.length > 2) return null;
  var head = halves[0] ? halves[0].split(":") : [];
  var tail = halves.length == 2 && halves[1] ? halves[1].split(":") : [];
  var fill = 8 - head.length - tail.length;
  if (halves.length == 1 ? fill != 0 : fill < 1) return null;
  var all = head;
  for (var k = 0; halves.length == 2 && k < fill; k++) all.push("0");
  all = all.concat(tail);
  var s = "";
  for (var j = 0; j < 8; j++) {
    if (!/^[0-9a-f]{1,4}$/.test(all[j])) return null;
    s += ("000" + all[j]).slice(-4);
  }
  return s;
}
function in4(a, net, bits) {
  var d = Math.pow(2, 32 - bits);
  return Math.floor(a / d) == Math.floor(net / d);
}
function in6(x, net, bits) {
  var k = Math.floor(bits / 4), r = bits % 4;
  if (x.substring(0, k) != net.substring(0, k)) return false;
  if (!r) return true;
  var m = (0xf << (4 - r)) & 0xf;
  return (parseInt(x.charAt(k), 16) & m) == (parseInt(net.charAt(k), 16) & m);
}
function local4(a) {
  return in4(a, 0x7f000000, 8) || in4(a, 0x0a000000, 8) || in4(a, 0xac100000, 12) ||
         in4(a, 0xc0a80000, 16) || in4(a, 0xa9fe0000, 16);
}
function local6(x) {
  return x == "00000000000000000000000000000001" || in6(x, "fc", 7) || in6(x, "fe8", 10);
}
function suffix(map, h) {
  for (;;) {
    if (Object.prototype.hasOwnProperty.call(map, h)) return map[h];
    var i = h.indexOf(".");
    if (i < 0) return -1;
    h = h.substring(i + 1);
  }
}
// The domestic table comes as one string, small enough for the browsers'
// limit on a PAC (Chromium takes at most 1 MiB): its names with their labels
// reversed ("com.baidu"), in order, each written as a capital letter that
// says how many characters it shares with the name before ('A' none, 'Z'
// 25) and the rest. The object of names is made from it at the first call
// that needs it.
var DOMESTIC_MAP = null;
function domestic(h) {
  if (!DOMESTIC_MAP) {
    DOMESTIC_MAP = {};
    var entry = /([A-Z])([^A-Z]*)/g, m, name = "";
    while ((m = entry.exec(DOMESTIC)) !== null) {
      name = name.substring(0, m[1].charCodeAt(0) - 65) + m[2];
      DOMESTIC_MAP[name] = 1;
    }
  }
  var labels = h.split(".").reverse(), key = "";
  for (var i = 0; i < labels.length; i++) {
    key = i ? key + "." + labels[i] : labels[i];
    if (Object.prototype.hasOwnProperty.call(DOMESTIC_MAP, key)) return true;
  }
  return false;
}
return function (url, host) {
  var h = host.toLowerCase();
  if (h.charAt(0) == "[") {
    // A bracket that does not close is no host: the proxy decides (Wine's
    // WinHTTP hands "[2001" for "[2001:db8::1]").
    if (h.charAt(h.length - 1) != "]") return PROXY;
    h = h.substring(1, h.length - 1);
  }
  if (h.length > 1 && h.charAt(h.length - 1) == ".") h = h.substring(0, h.length - 1);
  var a = v4(h), i;
  if (a >= 0) {
    for (i = 0; i < NETS4.length; i++)
      if (in4(a, NETS4[i][0], NETS4[i][1])) return NETS4[i][2] ? "DIRECT" : PROXY;
    return BYPASS && local4(a) ? "DIRECT" : PROXY;
  }
  var x = v6(h);
  if (x) {
    for (i = 0; i < NETS6.length; i++)
      if (in6(x, NETS6[i][0], NETS6[i][1])) return NETS6[i][2] ? "DIRECT" : PROXY;
    return BYPASS && local6(x) ? "DIRECT" : PROXY;
  }
  var r = suffix(RULES, h);
  if (r >= 0) return r ? "DIRECT" : PROXY;
  if (BYPASS && (h.indexOf(".") < 0 || domestic(h))) return "DIRECT";
  return PROXY;
};
}());
)js";

// Writes a JavaScript object literal; an empty list gives empty braces. The vector is taken by
// value so that it can be sorted here, and sorting makes the text independent of the order in
// which the caller collected the names. Names are not escaped.
void AppendNames(std::string& out, std::vector<std::pair<std::string, int>> names) {
  std::sort(names.begin(), names.end());
  out += "{";
  bool first = true;
  for (const auto& [name, value] : names) {
    if (!first) out += ",";
    first = false;
    out += "\n  \"" + name + "\": " + std::to_string(value);
  }
  out += "\n}";
}

}  // namespace

std::string BuildPac(ProxyMode mode, const RuleSet& rules, const DomainTable& domestic, const std::string& proxy) {
  bool bypass = mode == ProxyMode::BypassCn;
  std::string out;
  out.reserve(64 + (bypass ? domestic.Bytes() / 2 : 0) + rules.domains.size() * 24 + sizeof kFunctions);
  out += "// Pelmar's proxy auto-configuration, mode ";
  out += ModeName(mode);
  out += "\nvar FindProxyForURL = (function () {\nvar PROXY = \"PROXY " + proxy + "\";\nvar BYPASS = ";
  out += mode == ProxyMode::BypassCn ? "true" : "false";
  out += ";\nvar RULES = ";
  std::vector<std::pair<std::string, int>> names;
  for (const auto& [name, rule] : rules.domains) names.emplace_back(name, rule.route == Route::Direct ? 1 : 0);
  AppendNames(out, std::move(names));
  out += ";\nvar NETS4 = [";
  bool first = true;
  for (const auto& [bits, nets] : rules.v4) {
    std::vector<std::pair<uint32_t, Route>> sorted;
    for (const auto& [net, rule] : nets) sorted.emplace_back(net, rule.route);
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [net, route] : sorted) {
      char line[64];
      std::snprintf(line, sizeof line, "%s\n  [0x%08x, %d, %d]", first ? "" : ",", static_cast<unsigned>(net), bits,
                    route == Route::Direct ? 1 : 0);
      out += line;
      first = false;
    }
  }
  out += "];\nvar NETS6 = [";
  first = true;
  for (const auto& [bits, nets] : rules.v6) {
    std::vector<std::pair<std::string, Route>> sorted;
    for (const auto& [net, rule] : nets) sorted.emplace_back(net, rule.route);
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [net, route] : sorted) {
      std::string hex;
      for (unsigned char c : net) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
      }
      out += std::string(first ? "" : ",") + "\n  [\"" + hex + "\", " + std::to_string(bits) + ", " +
             (route == Route::Direct ? "1" : "0") + "]";
      first = false;
    }
  }
  out += "];\nvar DOMESTIC = \"";
  if (bypass) {
    std::string_view previous;
    domestic.ForEachReversed([&](std::string_view name) {
      size_t shared = 0;
      while (shared < 25 && shared < name.size() && shared < previous.size() && name[shared] == previous[shared])
        ++shared;
      out += static_cast<char>('A' + shared);
      out.append(name.substr(shared));
      previous = name;
    });
  }
  out += "\";\n";
  out += kFunctions;
  return out;
}

// Hashes the text byte by byte, with the multiplication wrapping modulo 2^64, so equal texts give
// equal tags. The double quotes are part of the result, as HTTP's entity-tag syntax requires. With
// 16 padded digits, two quotes and the terminator it takes 19 of the 24 bytes.
std::string PacEtag(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace polipo
