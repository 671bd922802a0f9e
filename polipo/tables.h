// The router's two built-in tables, converted at build time and read as they
// are: the domestic domains (polipo/domestic_table.py, from the community
// list) and the CN address ranges (polipo/cn_ranges.py). Both files begin
// with a text head of "name value" lines that ends in an empty line; the
// binary body follows. A table is checked whole when it is read (order,
// sizes, every name's characters), so a damaged or hostile file is refused
// with a reason and never half used. A read table never changes; a newer one
// replaces it whole (RoutingState), so readers on any thread keep a table
// for as long as they hold it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace polipo {

using V6Bytes = std::array<uint8_t, 16>;
struct HostKey;

// The domestic domains: names in the router's canonical form (lower case
// ASCII, international labels as xn--), each covering itself and every name
// below it on label boundaries.
class DomainTable {
 public:
  // Takes a table file's bytes. False with a reason when they are no valid
  // table; `out` is then unchanged.
  static bool Parse(std::string bytes, DomainTable& out, std::string& error);

  // Whether a canonical name is covered; `entry` (when given) is set to the
  // covering entry, the shortest one.
  bool Covers(std::string_view name, std::string* entry = nullptr) const;

  // Calls fn with each entry as a name ("baidu.com"), in the table's order.
  template <typename F>
  void ForEach(F fn) const {
    char name[256];
    for (uint32_t i = 0; i < count_; ++i) fn(FlipLabels(Name(i), name));
  }

  // The same with each entry's labels reversed ("com.baidu"), as the table
  // holds them, in ascending byte order; the views live as long as the table.
  template <typename F>
  void ForEachReversed(F fn) const {
    for (uint32_t i = 0; i < count_; ++i) fn(Name(i));
  }

  size_t Size() const { return count_; }
  size_t Bytes() const { return bytes_.capacity(); }
  const std::string& Date() const { return date_; }
  const std::string& Source() const { return source_; }

 private:
  std::string_view Name(uint32_t i) const;
  // The name with its labels in the other order ("com.baidu" for
  // "baidu.com" and back), in `buffer`; at most 255 characters.
  static std::string_view FlipLabels(std::string_view reversed, char (&buffer)[256]);
  // The first index in [lo, hi) whose name is not below `key` in byte order.
  uint32_t LowerBound(uint32_t lo, uint32_t hi, std::string_view key) const;

  std::string bytes_;  // the whole file
  size_t index_ = 0;   // where the count_ + 1 offsets begin
  size_t names_ = 0;   // where the names begin
  uint32_t count_ = 0;
  // Each top-level domain that begins an entry (a few hundred), sorted by
  // name: whether it is an entry itself, and the range [first, end) of the
  // entries below it, which are neighbours in the table (they begin with
  // "name."), so a look-up starts inside its domain's range. ("name" itself
  // may stand apart from them: "name-x" sorts between the two.)
  struct TopLevel {
    std::string name;
    bool self;
    uint32_t first, end;
    // Of every kSampleStep-th entry from `first` on: the 8 bytes after
    // "name." as one number, so that the first search in a range of many
    // thousand entries begins with a few dozen compared in cache.
    std::vector<uint64_t> sample;
  };
  static constexpr uint32_t kSampleStep = 32;
  static uint64_t SampleKey(std::string_view reversed, size_t from);
  // LowerBound over a whole top-level domain's range.
  uint32_t LowerBoundIn(const TopLevel& top, std::string_view key) const;
  std::vector<TopLevel> tops_;
  std::string date_, source_;
};

// CN address ranges, sorted and disjoint, inclusive at both ends.
struct CnTable {
  std::vector<std::pair<uint32_t, uint32_t>> v4;
  std::vector<std::pair<V6Bytes, V6Bytes>> v6;
  std::string date;  // of the data set
  std::string source;
  bool Contains(const HostKey& h) const;
  // The range that holds the address, as "first-last"; empty when none.
  std::string RangeOf(const HostKey& h) const;
  size_t Bytes() const { return v4.size() * sizeof(v4[0]) + v6.size() * sizeof(v6[0]); }
};
// False with a reason when the bytes are not a valid table.
bool ParseCnTable(std::string_view bytes, CnTable& out, std::string& error);

// Reads and checks a table file (the path UTF-8); false with a reason
// ("cannot read ...", or what is wrong with it). At most 64 MiB are read.
bool LoadDomainTable(const std::string& path, std::shared_ptr<const DomainTable>& out, std::string& error);
bool LoadCnTable(const std::string& path, std::shared_ptr<const CnTable>& out, std::string& error);

// One line for the log: what a table holds ("110749 domestic domains of
// 2026-08-02 (1696 KiB)").
std::string Describe(const DomainTable& t);
std::string Describe(const CnTable& t);

// An address as text: dotted quad; IPv6 in eight groups without leading
// zeros.
std::string AddressText(uint32_t v4);
std::string AddressText(const V6Bytes& v6);

// Reads a whole file (at most `limit` bytes; `truncated` set when there was
// more) into a buffer of the file's size. False when it cannot be opened.
// The path is UTF-8.
bool ReadFileLimited(const std::string& path, size_t limit, std::string& out, bool& truncated);

}  // namespace polipo
