// The router's built-in tables; see tables.h.
#include "tables.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "router.h"

namespace polipo {
namespace {

// The head's lines; `body` is what follows the empty line. False when
// there is no head within 4 KiB.
struct TableHead {
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::string_view body;

  std::string_view Get(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return {};
  }
  // A decimal number of at most nine digits; false when there is none.
  bool Number(std::string_view name, uint64_t& out) const {
    std::string_view v = Get(name);
    if (v.empty() || v.size() > 9) return false;
    out = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  }
};

bool ReadHead(std::string_view bytes, TableHead& head) {
  size_t end = bytes.find("\n\n");
  if (end == std::string_view::npos || end > 4096) return false;
  std::string_view text = bytes.substr(0, end + 1);
  head.body = bytes.substr(end + 2);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    size_t sp = line.find(' ');
    head.fields.emplace_back(line.substr(0, sp), sp == std::string_view::npos ? "" : line.substr(sp + 1));
  }
  return true;
}

// A date of the form YYYY-MM-DD.
bool IsDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return false;
  return true;
}

uint32_t Le32(const char* p) {
  return uint32_t(uint8_t(p[0])) | (uint32_t(uint8_t(p[1])) << 8) | (uint32_t(uint8_t(p[2])) << 16) |
         (uint32_t(uint8_t(p[3])) << 24);
}

uint32_t Be32(const char* p) {
  return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
         uint32_t(uint8_t(p[3]));
}

// A name with reversed labels as the table holds it: labels of 1 to 63 of
// a-z, 0-9, '-' and '_', at most 253 in all.
bool ReversedNameOk(std::string_view n) {
  if (n.empty() || n.size() > 253) return false;
  size_t label = 0;
  for (char c : n) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

std::string AddressText(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

std::string AddressText(const V6Bytes& b) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  // The longest run of two or more zero groups is written "::" (RFC 5952).
  int best = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      best = i;
      bestLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (groups[i] >> shift) & 15;
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
  }
  return out;
}

bool DomainTable::Parse(std::string bytes, DomainTable& out, std::string& error) {
  TableHead head;
  if (!ReadHead(bytes, head)) {
    error = "no table head";
    return false;
  }
  uint64_t count = 0, size = 0;
  if (head.Get("pelmar-domestic-domains") != "1" || !head.Number("names", count) || !head.Number("bytes", size)) {
    error = "not a domestic domain table of version 1";
    return false;
  }
  if (!IsDate(head.Get("date"))) {
    error = "the table's date is missing or malformed";
    return false;
  }
  if (head.body.size() != (count + 1) * 4 + size) {
    error = "table size does not match its head";
    return false;
  }
  DomainTable t;
  t.date_ = std::string(head.Get("date"));
  t.source_ = std::string(head.Get("source").substr(0, 200));
  t.index_ = static_cast<size_t>(head.body.data() - bytes.data());
  t.names_ = t.index_ + (count + 1) * 4;
  t.count_ = static_cast<uint32_t>(count);
  const char* index = bytes.data() + t.index_;
  if (Le32(index) != 0 || Le32(index + count * 4) != size) {
    error = "the index does not span the names";
    return false;
  }
  std::string_view names(bytes.data() + t.names_, size);
  std::string_view previous;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t from = Le32(index + i * 4), to = Le32(index + i * 4 + 4);
    if (to <= from || to > size) {
      error = "the index is out of order at entry " + std::to_string(i + 1);
      return false;
    }
    std::string_view name = names.substr(from, to - from);
    if (!ReversedNameOk(name)) {
      error = "entry " + std::to_string(i + 1) + " is no domain name";
      return false;
    }
    if (i > 0 && !(previous < name)) {
      error = "the names are out of order at entry " + std::to_string(i + 1);
      return false;
    }
    std::string_view top = name.substr(0, name.find('.'));
    bool self = top.size() == name.size();
    if (t.tops_.empty() || t.tops_.back().name != top || self)
      t.tops_.push_back({std::string(top), self, static_cast<uint32_t>(i + self), static_cast<uint32_t>(i + 1), {}});
    else
      t.tops_.back().end = static_cast<uint32_t>(i + 1);
    previous = name;
  }
  // In name order, each domain once: its entry "name" and the entries
  // below it may have come as two.
  std::stable_sort(t.tops_.begin(), t.tops_.end(),
                   [](const TopLevel& a, const TopLevel& b) { return a.name < b.name; });
  std::vector<TopLevel> merged;
  for (TopLevel& top : t.tops_) {
    if (!merged.empty() && merged.back().name == top.name) {
      merged.back().self = merged.back().self || top.self;
      if (top.end > top.first) {
        merged.back().first = top.first;
        merged.back().end = top.end;
      }
    } else {
      merged.push_back(std::move(top));
    }
  }
  t.tops_ = std::move(merged);
  t.bytes_ = std::move(bytes);
  for (TopLevel& top : t.tops_) {
    for (uint32_t i = top.first; i < top.end; i += kSampleStep)
      top.sample.push_back(SampleKey(t.Name(i), top.name.size() + 1));
  }
  out = std::move(t);
  return true;
}

std::string_view DomainTable::Name(uint32_t i) const {
  const char* index = bytes_.data() + index_;
  uint32_t from = Le32(index + size_t(i) * 4), to = Le32(index + size_t(i) * 4 + 4);
  return std::string_view(bytes_.data() + names_ + from, to - from);
}

std::string_view DomainTable::FlipLabels(std::string_view reversed, char (&buffer)[256]) {
  size_t n = 0, end = reversed.size();
  for (;;) {
    size_t dot = end == 0 ? std::string_view::npos : reversed.rfind('.', end - 1);
    size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    std::memcpy(buffer + n, reversed.data() + start, end - start);
    n += end - start;
    if (dot == std::string_view::npos) break;
    buffer[n++] = '.';
    end = dot;
  }
  return std::string_view(buffer, n);
}

uint64_t DomainTable::SampleKey(std::string_view reversed, size_t from) {
  // Big-endian with zeros after the end: comparing two keys compares the
  // names' bytes, and a key below another means the name is below the other.
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i)
    key = (key << 8) | (from + i < reversed.size() ? static_cast<uint8_t>(reversed[from + i]) : 0);
  return key;
}

uint32_t DomainTable::LowerBoundIn(const TopLevel& top, std::string_view key) const {
  uint64_t k = SampleKey(key, top.name.size() + 1);
  // Sampled entries below the key lie below its place, those above it above.
  size_t below = std::lower_bound(top.sample.begin(), top.sample.end(), k) - top.sample.begin();
  size_t above = std::upper_bound(top.sample.begin() + below, top.sample.end(), k) - top.sample.begin();
  uint32_t lo = below == 0 ? top.first : top.first + static_cast<uint32_t>(below - 1) * kSampleStep + 1;
  uint32_t hi = above == top.sample.size() ? top.end : top.first + static_cast<uint32_t>(above) * kSampleStep;
  return LowerBound(lo, hi, key);
}

uint32_t DomainTable::LowerBound(uint32_t lo, uint32_t hi, std::string_view key) const {
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (Name(mid) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool DomainTable::Covers(std::string_view name, std::string* entry) const {
  if (count_ == 0 || name.empty() || name.size() > 253) return false;
  // The name with its labels reversed: "www.baidu.com" is "com.baidu.www",
  // so the entries that may cover it are the prefixes that end on a label.
  char rev[256];
  size_t n = FlipLabels(name, rev).size();
  std::string_view top(rev, std::find(rev, rev + n, '.') - rev);
  auto it = std::lower_bound(tops_.begin(), tops_.end(), top,
                             [](const TopLevel& t, std::string_view key) { return t.name < key; });
  if (it == tops_.end() || it->name != top) return false;
  if (it->self) {
    if (entry) entry->assign(name.substr(name.size() - top.size()));
    return true;
  }
  uint32_t lo = it->first, hi = it->end;
  if (lo == hi) return false;
  bool whole = true;  // [lo, hi) is still the range of the entries below the domain
  // From the shortest prefix on: each step looks for the prefix itself; the
  // entries below it follow it at once when there are any ("com.baidu.",
  // before "com.baidu/", '/' following '.'), so a name outside the table
  // ends after one search in its domain's range.
  for (size_t at = top.size() + 1; at <= n; ++at) {
    if (at < n && rev[at] != '.') continue;
    std::string_view prefix(rev, at);
    lo = whole ? LowerBoundIn(*it, prefix) : LowerBound(lo, hi, prefix);
    if (lo == hi) return false;
    std::string_view first = Name(lo);
    if (first == prefix) {
      if (entry) entry->assign(name.substr(name.size() - at));
      return true;
    }
    if (at == n || first.substr(0, at) != prefix) return false;  // nothing begins with the prefix
    lo = LowerBound(lo, hi, std::string_view(rev, at + 1));      // prefix + "."
    char saved = rev[at];
    rev[at] = '/';
    hi = LowerBound(lo, hi, std::string_view(rev, at + 1));  // prefix + "/"
    rev[at] = saved;
    whole = false;
    if (lo == hi) return false;
  }
  return false;
}

namespace {

// The range that holds an address, or the end.
template <typename Ranges, typename Address>
typename Ranges::const_iterator RangeHolding(const Ranges& ranges, const Address& a) {
  auto it =
      std::upper_bound(ranges.begin(), ranges.end(), a, [](const Address& x, const auto& r) { return x < r.first; });
  return it != ranges.begin() && !(std::prev(it)->second < a) ? std::prev(it) : ranges.end();
}

}  // namespace

bool CnTable::Contains(const HostKey& h) const {
  if (h.kind == HostKey::Kind::V4) return RangeHolding(v4, h.v4) != v4.end();
  if (h.kind == HostKey::Kind::V6) return RangeHolding(v6, h.v6) != v6.end();
  return false;
}

std::string CnTable::RangeOf(const HostKey& h) const {
  if (h.kind == HostKey::Kind::V4) {
    auto it = RangeHolding(v4, h.v4);
    if (it != v4.end()) return AddressText(it->first) + "-" + AddressText(it->second);
  } else if (h.kind == HostKey::Kind::V6) {
    auto it = RangeHolding(v6, h.v6);
    if (it != v6.end()) return AddressText(it->first) + "-" + AddressText(it->second);
  }
  return {};
}

// The table: a text head of "name value" lines ending in an empty line
//   pelmar-cn-ranges 1 / date YYYY-MM-DD / source ... / v4 N / v6 M
// then N pairs of 4-byte and M pairs of 16-byte addresses, big-endian,
// ascending and disjoint.
bool ParseCnTable(std::string_view bytes, CnTable& out, std::string& error) {
  TableHead head;
  if (!ReadHead(bytes, head)) {
    error = "no table head";
    return false;
  }
  uint64_t n4 = 0, n6 = 0;
  if (head.Get("pelmar-cn-ranges") != "1" || !head.Number("v4", n4) || !head.Number("v6", n6)) {
    error = "not a table of version 1";
    return false;
  }
  if (head.body.size() != n4 * 8 + n6 * 32) {
    error = "table size does not match its head";
    return false;
  }
  CnTable t;
  t.date = std::string(head.Get("date"));
  t.source = std::string(head.Get("source").substr(0, 200));
  const char* p = head.body.data();
  t.v4.reserve(n4);
  for (uint64_t i = 0; i < n4; ++i, p += 8) {
    uint32_t a = Be32(p), b = Be32(p + 4);
    if (a > b || (!t.v4.empty() && a <= t.v4.back().second)) {
      error = "IPv4 ranges out of order";
      return false;
    }
    t.v4.emplace_back(a, b);
  }
  t.v6.reserve(n6);
  for (uint64_t i = 0; i < n6; ++i, p += 32) {
    V6Bytes a, b;
    std::memcpy(a.data(), p, 16);
    std::memcpy(b.data(), p + 16, 16);
    if (b < a || (!t.v6.empty() && !(t.v6.back().second < a))) {
      error = "IPv6 ranges out of order";
      return false;
    }
    t.v6.emplace_back(a, b);
  }
  out = std::move(t);
  return true;
}

namespace {

constexpr size_t kMaxTableBytes = 64 << 20;

bool ReadTable(const std::string& path, std::string& bytes, std::string& error) {
  bool truncated = false;
  if (!ReadFileLimited(path, kMaxTableBytes, bytes, truncated)) {
    error = "cannot read " + path;
    return false;
  }
  if (truncated) {
    error = path + " is larger than 64 MiB";
    return false;
  }
  return true;
}

}  // namespace

bool LoadDomainTable(const std::string& path, std::shared_ptr<const DomainTable>& out, std::string& error) {
  std::string bytes;
  if (!ReadTable(path, bytes, error)) return false;
  auto t = std::make_shared<DomainTable>();
  if (!DomainTable::Parse(std::move(bytes), *t, error)) return false;
  out = std::move(t);
  return true;
}

bool LoadCnTable(const std::string& path, std::shared_ptr<const CnTable>& out, std::string& error) {
  std::string bytes;
  if (!ReadTable(path, bytes, error)) return false;
  auto t = std::make_shared<CnTable>();
  if (!ParseCnTable(bytes, *t, error)) return false;
  out = std::move(t);
  return true;
}

std::string Describe(const DomainTable& t) {
  return std::to_string(t.Size()) + " domestic domains of " + (t.Date().empty() ? "(no date)" : t.Date()) + " (" +
         std::to_string((t.Bytes() + 1023) / 1024) + " KiB)";
}

std::string Describe(const CnTable& t) {
  return "CN address table of " + (t.date.empty() ? std::string("(no date)") : t.date) + ": " +
         std::to_string(t.v4.size()) + " IPv4 and " + std::to_string(t.v6.size()) + " IPv6 ranges (" +
         std::to_string((t.Bytes() + 1023) / 1024) + " KiB)";
}

bool ReadFileLimited(const std::string& path, size_t limit, std::string& out, bool& truncated) {
  std::ifstream f(std::filesystem::u8path(path), std::ios::binary);
  if (!f) return false;
  // One buffer of the file's size when it is known (a table is read without
  // a second copy on the way); in pieces past that, up to the limit.
  out.clear();
  std::error_code ec;
  auto size = std::filesystem::file_size(std::filesystem::u8path(path), ec);
  if (!ec) out.reserve(static_cast<size_t>(std::min<uintmax_t>(size, limit) + 1));
  char piece[64 * 1024];
  while (out.size() <= limit) {
    f.read(piece, sizeof piece);
    out.append(piece, static_cast<size_t>(f.gcount()));
    if (!f) break;
  }
  if (f.bad()) return false;
  truncated = out.size() > limit;
  if (truncated) out.resize(limit);
  if (out.capacity() > out.size() + out.size() / 8) out.shrink_to_fit();
  return true;
}

}  // namespace polipo
