// The router's tables as a file that arrives from outside (an update): any
// bytes are refused or give a table; a domestic table found good covers each
// of its own entries (itself and a name below it) and nothing that only ends
// in an entry inside a label; a CN table found good is ordered and holds its
// ranges' ends. The first byte picks which table the rest is read as.
#include <string>
#include <vector>

#include "check.h"
#include "router.h"

using namespace polipo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  if (data[0] & 1) {
    CnTable t;
    if (!ParseCnTable(bytes, t, error)) {
      FUZZ_CHECK(!error.empty());
      return 0;
    }
    for (size_t i = 0; i < t.v4.size(); ++i) {
      FUZZ_CHECK(t.v4[i].first <= t.v4[i].second && (i == 0 || t.v4[i - 1].second < t.v4[i].first));
      HostKey h;
      h.kind = HostKey::Kind::V4;
      h.v4 = t.v4[i].second;
      FUZZ_CHECK(t.Contains(h) && !t.RangeOf(h).empty());
    }
    return 0;
  }
  DomainTable t;
  if (!DomainTable::Parse(bytes, t, error)) {
    FUZZ_CHECK(!error.empty() && t.Size() == 0);
    return 0;
  }
  std::vector<std::string> names;
  t.ForEach([&](std::string_view n) { names.emplace_back(n); });
  FUZZ_CHECK(names.size() == t.Size());
  for (const auto& n : names) {
    std::string entry;
    FUZZ_CHECK(t.Covers(n, &entry));
    FUZZ_CHECK(n.size() >= entry.size() && n.compare(n.size() - entry.size(), entry.size(), entry) == 0);
    FUZZ_CHECK(t.Covers("x." + n));
    if (n.size() < 250) {
      std::string glued = "x" + n;  // the entry inside a label: only when another entry covers it
      std::string other;
      if (t.Covers(glued, &other)) FUZZ_CHECK(other != n);
    }
  }
  return 0;
}
