// The pconfig reader: any text gives either settings the proxy can use (a
// loopback listening address, a SOCKS parent, values within their bounds) or
// one line of error; never both, never a crash.
#include <string>

#include "asio/ip/address.hpp"
#include "check.h"
#include "config.h"

using namespace polipo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ProxyConfig cfg;
  ConfigResult r = ParseConfig(text, "pconfig", cfg);
  for (const auto& w : r.warnings) FUZZ_CHECK(w.find('\n') == std::string::npos);
  if (!r.ok) {
    FUZZ_CHECK(!r.error.empty() && r.error.find('\n') == std::string::npos);
    return 0;
  }
  asio::error_code ec;
  auto addr = asio::ip::make_address(cfg.proxyAddress, ec);
  FUZZ_CHECK(!ec && addr.is_loopback());
  FUZZ_CHECK(cfg.proxyPort != 0 && !cfg.socksParents.empty());
  for (const auto& p : cfg.socksParents) FUZZ_CHECK(!p.host.empty() && p.port != 0);
  FUZZ_CHECK(cfg.lanConnections >= 1 && cfg.lanPeerConnections >= 1 && cfg.lanTunnelTimeout >= 1);
  FUZZ_CHECK(cfg.clientTimeout >= 1 && cfg.serverTimeout >= 1 && cfg.tunnelTimeout >= 1);
  // workerThreads 0: as many as the processors (the default).
  FUZZ_CHECK(cfg.maxConnections >= 1 && cfg.workerThreads >= 0 && cfg.workerThreads <= 64);
  return 0;
}
