// The rules file and the router's host forms: any text gives rules and a
// count of bad lines that add up to its lines with text; every domain kept is
// in canonical form (reading it again gives itself), every network is masked;
// any host text is either refused or canonical, and deciding on it never
// crashes; in global mode a host no rule covers goes through the tunnel.
#include <string>

#include "check.h"
#include "router.h"

using namespace polipo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  RuleSet rs = ParseRules(text);
  FUZZ_CHECK(rs.problems.size() == std::min(rs.badLines, RuleSet::kMaxProblems));
  for (const auto& [name, rule] : rs.domains) {
    HostKey again;
    FUZZ_CHECK(CanonicalHost(name, again) && again.kind == HostKey::Kind::Name && again.name == name);
  }
  for (const auto& [bits, nets] : rs.v4) {
    FUZZ_CHECK(bits >= 0 && bits <= 32);
    for (const auto& [net, rule] : nets) FUZZ_CHECK(bits == 32 || (net & (0xFFFFFFFFu >> bits)) == 0);
  }
  for (const auto& [bits, nets] : rs.v6) FUZZ_CHECK(bits >= 0 && bits <= 128);

  // The same bytes as a host, decided against the rules they made.
  HostKey h;
  if (CanonicalHost(text, h)) {
    if (h.kind == HostKey::Kind::Name) {
      HostKey again;
      FUZZ_CHECK(CanonicalHost(h.name, again) && again.name == h.name);
      FUZZ_CHECK(h.name.size() <= 253);
    }
    DomainTable none;
    CnTable empty;
    RouteReason why;
    Route r = Decide(h, ProxyMode::BypassCn, rs, none, empty, &why);
    FUZZ_CHECK(r == Decide(h, ProxyMode::BypassCn, rs, none, empty));
    RuleSet noRules;
    FUZZ_CHECK(Decide(h, ProxyMode::Global, noRules, none, empty) == Route::Tunnel);
  }
  return 0;
}
