// Parsing and rewriting of HTTP/1.1 heads for the forwarding proxy, after
// RFC 9110 (Via, Connection and the hop-by-hop fields) and RFC 9112 (message
// syntax and body framing). Strict where a loose reading could let two hops
// disagree on where a message ends: obsolete line folding, conflicting
// Content-Length values, and Transfer-Encoding beside Content-Length are refused.
#include "http.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace polipo {
namespace {

// The character classes by table and the case folding in ASCII: heads are
// bytes, not text of the current locale, and these run for every byte of every
// field name.
struct TokenTable {
  bool is[256] = {};
  constexpr TokenTable() {
    for (int c = '0'; c <= '9'; ++c) is[c] = true;
    // One pass marks both cases: for 'c' the index c - 'a' + 'A' is that of 'C'. Bytes from 128 up
    // stay false.
    for (int c = 'a'; c <= 'z'; ++c) is[c] = is[c - 'a' + 'A'] = true;
    for (const char* p = "!#$%&'*+-.^_`|~"; *p; ++p) is[static_cast<unsigned char>(*p)] = true;
  }
};
// Built at compile time, so it is ready before any other static object could ask for it.
constexpr TokenTable kToken;

// The cast is needed where char is signed: a byte above 127 would otherwise index in front of the
// table.
bool IsTokenChar(char c) { return kToken.is[static_cast<unsigned char>(c)]; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsToken(std::string_view s) {
  // An empty name is no token, which is how a field line that begins with its colon gets refused.
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// The lengths are compared first, so the loop can index both views by one counter.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Drops spaces and tabs only. The result is a view into the same bytes, so it lives no longer than
// they do.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a head into lines without their CRLF (a bare LF is accepted too).
std::vector<std::string_view> SplitLines(std::string_view head) {
  // The lines are views into head, which must outlive them. The parsers copy what they keep into
  // strings.
  std::vector<std::string_view> lines;
  lines.reserve(16);
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // When no newline was left, nl is the size of head, and this step ends the loop.
    pos = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Field lines after the start line; 0 or the status to answer with.
int ParseFields(const std::vector<std::string_view>& lines, std::vector<HeaderField>& out, std::string& error) {
  // The callers have made sure there is a start line, without which the subtraction would wrap.
  // They also clear out first, as fields are appended here, and pass no empty line after the
  // first, since front() is read below.
  out.reserve(lines.size() - 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.front() == ' ' || line.front() == '\t') {
      error = "obsolete line folding in a header field";
      return 400;
    }
    size_t colon = line.find(':');
    // The name must be a token right up to the colon, so "Host : a" is refused for its space, and
    // so is a line without a name.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      error = "malformed header field";
      return 400;
    }
    std::string_view value = TrimOws(line.substr(colon + 1));
    for (char c : value) {
      // SplitLines took off one '\r' before the newline; one that is still inside the value could
      // be read as a line end by the next hop.
      if (c == '\0' || c == '\r' || c == '\n') {
        error = "control character in a header field";
        return 400;
      }
    }
    // Checked before the field is added, so out never holds more than kMaxHeaderFields. This is
    // the one case answered with 431 and not 400.
    if (out.size() >= kMaxHeaderFields) {
      error = "too many header fields";
      return 431;
    }
    out.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return 0;
}

bool ParseVersion(std::string_view v, int& minor) {
  // Exactly eight characters, compared with case: "HTTP/1.0" gives 0, "HTTP/1.1" gives 1, and
  // "HTTP/2.0" or "HTTP/1.10" is refused.
  if (v.size() != 8 || v.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(v[7]))) return false;
  minor = v[7] - '0';
  return true;
}

bool ParseDecimal(std::string_view s, uint64_t& out) {
  // Eighteen digits stay below 10^18, well inside 64 bits, so the sum cannot wrap. Signs and
  // spaces fail in the loop.
  if (s.empty() || s.size() > 18) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  out = n;
  return true;
}

template <typename F>
void ForEachListItem(const std::vector<HeaderField>& fields, std::string_view name, F f) {
  // Calls f for the items of every field of that name, in order, as if the lines were one list.
  // "a, ,b" gives "a" and "b": empty items are skipped. The items are views into fields and must
  // not outlive it.
  for (const auto& h : fields) {
    if (!EqualNoCase(h.name, name)) continue;
    std::string_view v = h.value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = TrimOws(v.substr(0, comma));
      if (!item.empty()) f(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

// Content-Length: every value (all lines, all list items) must be the same number.
bool ContentLength(const std::vector<HeaderField>& fields, bool& present, uint64_t& length) {
  present = false;
  bool ok = true;
  ForEachListItem(fields, "Content-Length", [&](std::string_view item) {
    uint64_t n = 0;
    // "5, 5" passes with length 5, "5, 6" fails. Once false, ok stays false whatever follows, and
    // length is then of no use.
    if (!ParseDecimal(item, n) || (present && n != length)) ok = false;
    present = true;
    length = n;
  });
  return ok;
}

// Transfer-Encoding codings in order.
std::vector<std::string> Codings(const std::vector<HeaderField>& fields) {
  // The order counts: the last coding was applied last, so it is the one that decides how the body
  // ends.
  std::vector<std::string> out;
  ForEachListItem(fields, "Transfer-Encoding", [&](std::string_view item) { out.emplace_back(item); });
  return out;
}

// The fields that end at the next hop: the fixed ones, and those that the
// Connection field names (collected once per head).
class HopByHop {
 public:
  explicit HopByHop(const std::vector<HeaderField>& fields) {
    // The items are views into the given fields, so this object must not outlive them, nor may
    // they change while it is used.
    ForEachListItem(fields, "Connection", [&](std::string_view item) { listed_.push_back(item); });
  }
  bool Has(std::string_view name) const {
    static const char* const kFixed[] = {"Connection", "Proxy-Connection",    "Keep-Alive",        "TE",
                                         "Upgrade",    "Proxy-Authorization", "Proxy-Authenticate"};
    // The fixed names come first and hold without any Connection field. Proxy-Authorization among
    // them means that credentials sent to this proxy do not travel on to the server.
    for (const char* f : kFixed)
      if (EqualNoCase(name, f)) return true;
    for (auto item : listed_)
      if (EqualNoCase(item, name)) return true;
    return false;
  }

 private:
  std::vector<std::string_view> listed_;
};

bool ValidHost(std::string_view host) {
  // The character test below leaves out ':', '/' and white space, so a host that passes can be put
  // into a Host line as it is.
  if (host.empty() || host.size() > 255) return false;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

// Tests only length and characters, not the grammar of an address: "1:2" passes here.
bool ValidIpv6(std::string_view host) {
  if (host.size() < 2 || host.size() > 45) return false;
  for (char c : host)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  return true;
}

bool ParseHostPort(std::string_view authority, bool portRequired, Target& out, std::string& error) {
  std::string_view host, port;
  // Refused anywhere in the authority, because readers that differ on "a@b" would connect to
  // different hosts.
  if (authority.find('@') != std::string_view::npos) {
    error = "user information in the target";
    return false;
  }
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      error = "unterminated IPv6 literal";
      return false;
    }
    // The brackets are left out of the host; BuildUpstreamRequest puts them back when it sees a
    // colon in it.
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        error = "malformed authority";
        return false;
      }
      port = rest.substr(1);
    }
    if (!ValidIpv6(host)) {
      error = "malformed IPv6 literal";
      return false;
    }
  } else {
    // The first colon splits, so in "a:b:80" the port would be "b:80", which fails as a number. A
    // bare "::1" has an empty host and fails as well.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!ValidHost(host)) {
      error = "malformed host name";
      return false;
    }
  }
  if (port.empty()) {
    // "example.com" may fall back to port 80, but "example.com:" is an error even where the port
    // is optional. An empty authority has already failed as a host, so back() has a character to
    // read.
    if (portRequired || authority.back() == ':') {
      error = "missing port";
      return false;
    }
    out.port = 80;
  } else {
    uint64_t n;
    if (!ParseDecimal(port, n) || n < 1 || n > 65535) {
      error = "bad port";
      return false;
    }
    out.port = static_cast<uint16_t>(n);
  }
  // The host and the port are set only once nothing can fail any more; on an error out keeps what
  // it held.
  out.host = std::string(host);
  return true;
}

// Copies the end-to-end fields. The framing fields are never copied: the
// caller writes the one framing it reads or sends the body by, whatever the
// Connection field names.
void AppendFields(std::string& out, const std::vector<HeaderField>& fields) {
  HopByHop hop(fields);
  for (const auto& h : fields) {
    if (EqualNoCase(h.name, "Content-Length") || EqualNoCase(h.name, "Transfer-Encoding")) continue;
    // Host is dropped because BuildUpstreamRequest writes its own from the target, and two could
    // disagree.
    if (hop.Has(h.name) || EqualNoCase(h.name, "Host")) continue;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
}

// Writes the first count codings, so a caller can leave off the last one. With a count of 0 there
// is no field at all, not an empty one.
void AppendCodings(std::string& out, const std::vector<std::string>& codings, size_t count) {
  if (count == 0) return;
  out += "Transfer-Encoding: ";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += codings[i];
  }
  out += "\r\n";
}

void AppendLength(std::string& out, uint64_t length) {
  out += "Content-Length: ";
  out += std::to_string(length);
  out += "\r\n";
}

}  // namespace

// Returns the length of the head including its blank line, or 0 while that has not arrived. The
// caller passes as from how many bytes were searched before, which avoids scanning a slowly
// arriving head again from its start.
size_t FindHeadEnd(std::string_view data, size_t from) {
  // The end is "\n\n" or "\n\r\n"; one that ends in the new bytes may begin
  // up to two bytes before them.
  size_t pos = from > 2 ? from - 2 : 0;
  while (true) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) return 0;
    if (nl + 1 < data.size() && data[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') return nl + 3;
    pos = nl + 1;
  }
}

int ParseRequestHead(std::string_view head, RequestHead& out, std::string& error) {
  // The views in lines point into head; the strings stored in out are copies, so head may go once
  // this returns.
  auto lines = SplitLines(head);
  if (lines.empty()) {
    error = "empty request";
    return 400;
  }
  std::string_view start = lines[0];
  size_t sp1 = start.find(' ');
  // Without a first space, sp2 becomes npos too, and the one test below covers both. A third space
  // is refused, so the target cannot be split in two ways.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos) {
    error = "malformed request line";
    return 400;
  }
  std::string_view method = start.substr(0, sp1);
  std::string_view target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!IsToken(method) || target.empty() || !ParseVersion(start.substr(sp2 + 1), out.minorVersion)) {
    error = "malformed request line";
    return 400;
  }
  for (char c : target) {
    // The line was split at spaces only, so tabs, a stray '\r' and other control bytes are caught
    // here, before the target can get into the request line sent upstream. Bytes from 128 up pass.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      error = "malformed request target";
      return 400;
    }
  }
  out.method = std::string(method);
  out.target = std::string(target);
  // ParseFields appends, so a reused RequestHead would otherwise keep the fields of the request
  // before.
  out.fields.clear();
  return ParseFields(lines, out.fields, error);
}

bool ParseResponseHead(std::string_view head, ResponseHead& out, std::string& error) {
  auto lines = SplitLines(head);
  if (lines.empty()) {
    error = "empty response";
    return false;
  }
  std::string_view start = lines[0];
  // Twelve characters are the shortest usable line, "HTTP/1.1 200"; the length is tested first so
  // that the fixed positions below exist.
  if (start.size() < 12 || !ParseVersion(start.substr(0, 8), out.minorVersion) || start[8] != ' ') {
    error = "malformed status line";
    return false;
  }
  std::string_view code = start.substr(9, 3);
  uint64_t n;
  if (!ParseDecimal(code, n) || n < 100 || n > 999 || (start.size() > 12 && start[12] != ' ')) {
    error = "malformed status line";
    return false;
  }
  out.status = static_cast<int>(n);
  // The reason starts at index 13, after the space at 12: "HTTP/1.1 200 OK" gives "OK". It may be
  // missing, with or without that space.
  out.reason = start.size() > 13 ? std::string(start.substr(13)) : std::string();
  for (char c : out.reason) {
    if (c == '\0' || c == '\r') {
      error = "malformed status line";
      return false;
    }
  }
  out.fields.clear();
  // The 400 or 431 of ParseFields is a status for a client's mistake; for a server's response only
  // the failure and its text are passed on.
  return ParseFields(lines, out.fields, error) == 0;
}

bool ParseAbsoluteTarget(std::string_view target, Target& out, std::string& error) {
  if (target.size() < 7 || !EqualNoCase(target.substr(0, 7), "http://")) {
    // The scheme is compared without case. https gets a message of its own, as the client has to
    // ask for a tunnel instead.
    error = target.size() >= 8 && EqualNoCase(target.substr(0, 8), "https://")
                ? "https targets need CONNECT"
                : "the target is not an absolute http URI";
    return false;
  }
  std::string_view rest = target.substr(7);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // substr throws when it starts past the end, so a target without a path needs its own case.
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty()) {
    error = "missing host";
    return false;
  }
  if (!ParseHostPort(authority, false, out, error)) return false;
  size_t hash = path.find('#');
  if (hash != std::string_view::npos) path = path.substr(0, hash);
  if (path.empty()) {
    out.path = "/";
  } else if (path.front() == '?') {
    out.path = "/" + std::string(path);
  } else {
    out.path = std::string(path);
  }
  return true;
}

bool ParseAuthorityTarget(std::string_view target, Target& out, std::string& error) {
  if (target.empty()) {
    error = "missing authority";
    return false;
  }
  // This form has no path, so one left from an earlier use of out is cleared. The port is
  // required: no default is assumed for a tunnel.
  out.path.clear();
  return ParseHostPort(target, true, out, error);
}

// Gives the first match only; the pointer leads into fields and is good only while that vector is
// unchanged.
const std::string* FindField(const std::vector<HeaderField>& fields, std::string_view name) {
  for (const auto& h : fields)
    if (EqualNoCase(h.name, name)) return &h.value;
  return nullptr;
}

bool FieldHasToken(const std::vector<HeaderField>& fields, std::string_view name, std::string_view token) {
  bool found = false;
  ForEachListItem(fields, name, [&](std::string_view item) {
    if (EqualNoCase(item, token)) found = true;
  });
  return found;
}

bool RequestFraming(const RequestHead& req, Framing& out, std::string& error) {
  auto codings = Codings(req.fields);
  // Asks for the field, not for its codings: an empty Transfer-Encoding yields no coding and must
  // still be refused below, not taken for a request without a body.
  bool hasTe = FindField(req.fields, "Transfer-Encoding") != nullptr;
  bool clPresent;
  uint64_t length = 0;
  bool clOk = ContentLength(req.fields, clPresent, length);
  if (hasTe) {
    if (req.minorVersion == 0) {
      error = "Transfer-Encoding in an HTTP/1.0 request";
      return false;
    }
    if (clPresent) {
      error = "both Transfer-Encoding and Content-Length";
      return false;
    }
    // Only chunked alone is accepted. "gzip, chunked" has two codings and is refused.
    if (codings.size() != 1 || !EqualNoCase(codings[0], "chunked")) {
      error = "unsupported transfer coding";
      return false;
    }
    out = {BodyKind::Chunked, 0};
    return true;
  }
  if (!clOk) {
    error = "bad Content-Length";
    return false;
  }
  // A request with neither field has no body; unlike a response, it cannot end its body by
  // closing.
  out = clPresent ? Framing{BodyKind::Length, length} : Framing{BodyKind::None, 0};
  return true;
}

bool ResponseFraming(std::string_view requestMethod, const ResponseHead& resp, Framing& out, std::string& error) {
  // The Upgrade field is not passed on, so the server was not asked to switch.
  if (resp.status == 101) {
    error = "unexpected protocol switch";
    return false;
  }
  // These have no body whatever their fields say, so this comes before the framing fields are
  // read. Waiting for the Content-Length of a HEAD response would hang.
  if (requestMethod == "HEAD" || resp.status < 200 || resp.status == 204 || resp.status == 304) {
    out = {BodyKind::None, 0};
    return true;
  }
  if (FindField(resp.fields, "Transfer-Encoding")) {
    auto codings = Codings(resp.fields);
    bool chunkedLast = !codings.empty() && EqualNoCase(codings.back(), "chunked");
    // Chunked may be applied once only: taken off once, the rest would still
    // look chunked to whoever reads the relayed head.
    if (std::count_if(codings.begin(), codings.end(), [](const std::string& c) { return EqualNoCase(c, "chunked"); }) >
        1) {
      error = "chunked transfer coding applied twice";
      return false;
    }
    // Transfer-Encoding decides alone here and a Content-Length beside it is not read;
    // AppendFields drops that field from the relayed head. If chunked is not last, or the server
    // speaks HTTP/1.0, the body is taken to run until the connection closes.
    out = chunkedLast && resp.minorVersion >= 1 ? Framing{BodyKind::Chunked, 0} : Framing{BodyKind::UntilClose, 0};
    return true;
  }
  bool present;
  uint64_t length = 0;
  if (!ContentLength(resp.fields, present, length)) {
    error = "bad Content-Length in the response";
    return false;
  }
  if (present) {
    out = {BodyKind::Length, length};
  } else {
    out = {BodyKind::UntilClose, 0};
  }
  return true;
}

bool ClientWantsKeepAlive(const RequestHead& req) {
  // "close" is looked for first and wins over a "keep-alive" beside it. Without either, HTTP/1.1
  // stays open and HTTP/1.0 closes.
  if (FieldHasToken(req.fields, "Connection", "close")) return false;
  if (req.minorVersion >= 1) return true;
  return FieldHasToken(req.fields, "Connection", "keep-alive");
}

bool ServerKeepsAlive(const ResponseHead& resp) {
  if (FieldHasToken(resp.fields, "Connection", "close")) return false;
  if (resp.minorVersion >= 1) return true;
  return FieldHasToken(resp.fields, "Connection", "keep-alive");
}

bool IsSafeMethod(std::string_view method) {
  // Method names are compared with case, so "get" is not among them.
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

std::string BuildUpstreamRequest(const RequestHead& req, const Target& target, const Framing& framing) {
  std::string out;
  out.reserve(512);
  out += req.method;
  out += ' ';
  out += target.path;
  // The request line always says HTTP/1.1, whatever version the client used; that version goes
  // into Via below. The target must have a path, so it has to come from ParseAbsoluteTarget.
  out += " HTTP/1.1\r\nHost: ";
  bool v6 = target.host.find(':') != std::string::npos;
  if (v6) out += '[';
  out += target.host;
  if (v6) out += ']';
  if (target.port != 80) {
    out += ':';
    out += std::to_string(target.port);
  }
  out += "\r\n";
  AppendFields(out, req.fields);
  // The framing comes from the argument, so it must be the one the body is then sent by. For a
  // request without a body neither field is written.
  if (framing.kind == BodyKind::Length) AppendLength(out, framing.length);
  if (framing.kind == BodyKind::Chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "Via: 1.";
  out += std::to_string(req.minorVersion);
  out += " polipo\r\n\r\n";
  return out;
}

// When the head leaves with no length and without chunked last (UntilClose, or Chunked with
// dechunk), only the close tells the client where the body ends, so keepAlive has to be false
// then.
std::string BuildClientResponse(const ResponseHead& resp, const Framing& framing, int clientMinorVersion,
                                bool keepAlive, bool dechunk) {
  std::string out;
  out.reserve(512);
  out += "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  out += resp.reason;
  out += "\r\n";
  AppendFields(out, resp.fields);
  auto codings = Codings(resp.fields);
  switch (framing.kind) {
    case BodyKind::Length: AppendLength(out, framing.length); break;
    // With dechunk the last coding is left off: "gzip, chunked" becomes "gzip", and chunked alone
    // leaves no field. ResponseFraming reports Chunked only when there is a last coding, so the
    // subtraction does not wrap.
    case BodyKind::Chunked: AppendCodings(out, codings, dechunk ? codings.size() - 1 : codings.size()); break;
    case BodyKind::UntilClose:
      // Codings without chunked last tell the client to read until the close
      // too; a chunked one here (from an HTTP/1.0 server) would not, so the
      // field goes.
      if (!codings.empty() && !EqualNoCase(codings.back(), "chunked")) AppendCodings(out, codings, codings.size());
      break;
    case BodyKind::None:
      // A response without a body (to HEAD, a 304) may describe the body it
      // stands for; 1xx and 204 carry no framing field at all.
      if (resp.status >= 200 && resp.status != 204) {
        bool present;
        uint64_t length = 0;
        if (!codings.empty())
          AppendCodings(out, codings, codings.size());
        else if (ContentLength(resp.fields, present, length) && present)
          AppendLength(out, length);
      }
      break;
  }
  out += "Via: 1.";
  out += std::to_string(resp.minorVersion);
  out += " polipo\r\n";
  // A 1xx response is followed by the final one, so it says nothing about the connection. An
  // HTTP/1.0 client must be told that the connection stays open; for HTTP/1.1 that is the default.
  if (resp.status >= 200) {
    if (!keepAlive)
      out += "Connection: close\r\n";
    else if (clientMinorVersion == 0)
      out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

std::string BuildErrorResponse(int status, std::string_view detail, bool headOnly) {
  // The body repeats the status line's text above the detail, for people who see only the page.
  std::string body = std::to_string(status) + " " + ReasonPhrase(status) + "\n";
  body += detail;
  body += "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  // An answer to HEAD keeps the Content-Length of the body it leaves out.
  if (!headOnly) out += body;
  return out;
}

size_t ChunkSizeLine(uint64_t n, char out[18]) {
  static const char kHex[] = "0123456789abcdef";
  char digits[16];
  size_t d = 0;
  // Digits come out lowest first and are reversed below. The loop runs at least once, so 0 gives
  // "0\r\n", the start of the last chunk; 255 gives "ff\r\n" and returns 4. Sixteen digits and the
  // line end fill out exactly, with no terminating zero.
  do {
    digits[d++] = kHex[n & 15];
    n >>= 4;
  } while (n);
  size_t len = 0;
  while (d) out[len++] = digits[--d];
  out[len++] = '\r';
  out[len++] = '\n';
  return len;
}

// A trailer line must be a field line; it is kept as "name: value\r\n".
bool ChunkedScanner::EndTrailerLine() {
  std::vector<HeaderField> field;
  std::string error;
  // ParseFields skips the first entry as a start line, so an empty one stands in for it. The empty
  // test below comes first because ParseFields reads the first character unchecked.
  std::vector<std::string_view> lines = {std::string_view(), line_};
  if (line_.empty() || ParseFields(lines, field, error) != 0) return false;
  trailers_ += field[0].name;
  trailers_ += ": ";
  trailers_ += field[0].value;
  trailers_ += "\r\n";
  line_.clear();
  return true;
}

// Takes the body in pieces cut anywhere; the state is kept between calls. Returns how many bytes
// were used, and adds to data, unless it is null, the offset in p and the length of each stretch
// of payload. Fewer than n used means the body ended or failed, and the bytes left over are not
// part of it.
size_t ChunkedScanner::Feed(const char* p, size_t n, std::vector<std::pair<size_t, size_t>>* data) {
  constexpr size_t kMaxLine = 4096;
  constexpr size_t kMaxTrailers = 16 * 1024;
  size_t i = 0;
  auto fail = [&] {
    state_ = State::Failed;
    return i;
  };
  auto sizeDone = [&] {
    sizeDigits_ = 0;
    lineBytes_ = 0;
    // A chunk of size 0 is the last one; what follows it is trailers, not data. Data is thus
    // entered only with something left to read.
    state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
  };
  while (i < n) {
    char c = p[i];
    switch (state_) {
      case State::Size: {
        int v = -1;
        if (c >= '0' && c <= '9')
          v = c - '0';
        else if (c >= 'a' && c <= 'f')
          v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
          v = c - 'A' + 10;
        if (v >= 0) {
          // Fifteen hex digits stay below 2^60, so remaining_ cannot overflow. Leading zeros count
          // too. remaining_ starts at 0 for each size, as the chunk before was counted down to it.
          if (++sizeDigits_ > 15) return fail();
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(v);
        } else if (sizeDigits_ == 0) {
          return fail();
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::Ext;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          sizeDone();
        } else {
          return fail();
        }
        ++i;
        break;
      }
      // Chunk extensions are skipped unread, but their length is limited so that a line without an
      // end cannot go on forever.
      case State::Ext:
        if (c == '\r')
          state_ = State::SizeLf;
        else if (c == '\n')
          sizeDone();
        else if (++lineBytes_ > kMaxLine || c == '\0')
          return fail();
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return fail();
        sizeDone();
        ++i;
        break;
      case State::Data: {
        // With 10 bytes left in the chunk and 4 in the buffer, 4 are taken and 6 wait for the next
        // call.
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, n - i));
        if (data) data->emplace_back(i, take);
        remaining_ -= take;
        i += take;
        if (remaining_ == 0) state_ = State::DataCr;
        break;
      }
      // The line end after the data is required; anything else means that the chunk's size and its
      // data do not agree.
      case State::DataCr:
        if (c == '\r')
          state_ = State::DataLf;
        else if (c == '\n')
          state_ = State::Size;
        else
          return fail();
        ++i;
        break;
      case State::DataLf:
        if (c != '\n') return fail();
        state_ = State::Size;
        ++i;
        break;
      case State::TrailerStart:
        if (c == '\r') {
          state_ = State::FinalLf;
        } else if (c == '\n') {
          state_ = State::Done;
          // The newline is counted as used; what follows it in the buffer belongs to the next
          // message.
          return i + 1;
        } else {
          state_ = State::Trailer;
          line_ += c;
        }
        ++i;
        break;
      case State::Trailer:
        if (c == '\r')
          state_ = State::TrailerLf;
        else if (c == '\n' && !EndTrailerLine())
          return fail();
        else if (c == '\n')
          state_ = State::TrailerStart;
        else
          line_ += c;
        // Counts the kept trailers together with the line being read, so neither many short lines
        // nor a long one can grow without limit.
        if (line_.size() + trailers_.size() > kMaxTrailers) return fail();
        ++i;
        break;
      case State::TrailerLf:
        if (c != '\n' || !EndTrailerLine()) return fail();
        state_ = State::TrailerStart;
        ++i;
        break;
      case State::FinalLf:
        if (c != '\n') return fail();
        state_ = State::Done;
        return i + 1;
      case State::Done:
      // A finished or failed scanner uses nothing more: a further call returns 0.
      case State::Failed: return i;
    }
  }
  // The input is used up in the middle of the body, and the next call goes on from the same state.
  return i;
}

}  // namespace polipo
