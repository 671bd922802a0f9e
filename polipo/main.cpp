// polipo: Pelmar's local HTTP proxy. Started as "polipo -c pconfig"; reads the
// configuration, listens on the loopback address it names and forwards every
// request through the SOCKS5 parent. Quiet unless "verbose = true"; a problem
// with the configuration or the listener is one line on standard error and
// exit code 1, or exit code 2 when the listener's address is held by another
// program (the client tells the user that the port is taken).
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#ifndef _WIN32
#include <sys/resource.h>
#include <csignal>
#endif

#include "config.h"
#include "server.h"

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitAddressTaken = 2;

int Fail(const std::string& line, int code = ExitFailed) {
  std::cerr << "polipo: " << line << std::endl;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath = "pconfig";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
      configPath = argv[++i];
    } else {
      return Fail(std::string("unknown argument \"") + argv[i] + "\" (usage: polipo -c CONFIGFILE)");
    }
  }

  polipo::ProxyConfig config;
  polipo::ConfigResult result = polipo::LoadConfigFile(configPath, config);
  for (const auto& w : result.warnings) std::cerr << "polipo: warning: " << w << std::endl;
  if (!result.ok) return Fail(result.error);

#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
  // Two descriptors per connection: allow as many as the hard limit permits.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
#endif

  try {
    polipo::Server server(config);
    std::string error;
    if (!server.Open(error)) return Fail(error, server.AddressTaken() ? ExitAddressTaken : ExitFailed);
    if (config.verbose) {
      std::cerr << "polipo: listening on " << config.proxyAddress << ":" << config.proxyPort << ", SOCKS5 parent "
                << config.socksParentHost << ":" << config.socksParentPort << std::endl;
    }
    server.Run();
  } catch (const std::exception& e) {
    return Fail(std::string("fatal: ") + e.what());
  }
  return 0;
}
