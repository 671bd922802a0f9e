// polipo: Pelmar's local HTTP proxy. Started as
//   polipo -c pconfig [-m global|bypass_cn] [-r RULESFILE] [-p CHANNEL] [-t TRAFFIC]
// reads the configuration, listens on the loopback address it names and
// forwards each request through the SOCKS5 parent or direct, as the router
// decides in the mode given (global when none). CHANNEL is an inherited
// handle (a file descriptor on Linux) of a pipe's read end that only the
// program that started polipo can write: each line on it ("global",
// "bypass_cn") changes the mode for the requests that follow, a line
// "rules PATH" (UTF-8) names the rules file, as -r does, "lan on" and
// "lan off" share the proxy with the local network or stop sharing it,
// "parents HOST:PORT,..." replaces the SOCKS parents (one per SSH connection
// of the tunnel, parents.h), "table ..." loads a newer table and "route ..."
// asks why a host takes its route (control.h); the channel's end stops
// sharing. TRAFFIC is an inherited handle (a descriptor on Linux) of another
// pipe's write end, on which the bytes of direct connections are reported to
// that program, with the answers to the channel's lines (traffic_report.h).
// Quiet unless "verbose = true", but for a few lines about the routing; a problem with
// the configuration or the listener is one line on standard error and exit
// code 1, or exit code 2 when the listener's address is held by another
// program (the client tells the user that the port is taken).
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <csignal>
#endif

#include "config.h"
#include "control.h"
#include "server.h"
#include "socks_connect.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitAddressTaken = 2;

int Fail(const std::string& line, int code = ExitFailed) {
  std::cerr << "polipo: " << line << std::endl;
  return code;
}

// The arguments in UTF-8: on Windows from the wide command line, so that a
// rules file under a user name in Chinese is found.
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (w) {
    for (int i = 0; i < n; ++i) {
      int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
      std::string a(len > 0 ? len - 1 : 0, '\0');
      if (len > 1) WideCharToMultiByte(CP_UTF8, 0, w[i], -1, &a[0], len, nullptr, nullptr);
      out.push_back(a);
    }
    LocalFree(w);
    return out;
  }
#endif
  for (int i = 0; i < argc; ++i) out.push_back(argv[i]);
  return out;
}

std::string DescribeParents(const polipo::Server& server) {
  std::string out;
  for (const auto& e : server.Parents()) out += (out.empty() ? "" : ", ") + polipo::Describe(e);
  return out;
}

// Reads mode lines from the channel until it ends: the program that
// started polipo has gone (ended, killed or crashed), and with it whoever
// chose to share the proxy, so sharing stops at once. Loopback is served
// on, in the mode as it was; the next start or the uninstaller's restore
// takes it from there.
void ReadModeChannel(uintptr_t channel, polipo::Server& server) {
  constexpr size_t kMaxLine = 4096;
  std::string line;
  char buf[256];
  for (;;) {
#ifdef _WIN32
    DWORD n = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(channel), buf, sizeof buf, &n, nullptr) || n == 0) break;
#else
    ssize_t n = read(static_cast<int>(channel), buf, sizeof buf);
    if (n <= 0) break;
#endif
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (buf[i] != '\n') {
        if (line.size() < kMaxLine) line += buf[i];
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      polipo::ProxyMode mode;
      polipo::ControlCommand command = polipo::ParseControlLine(line);
      if (command.kind == polipo::ControlCommand::Kind::Parents) {
        std::string error;
        if (server.SetParents(command.parents, error)) {
          std::cerr << "polipo: SOCKS parents: " << DescribeParents(server) << std::endl;
        } else {
          std::cerr << "polipo: " << error << "; the parents stay as they were" << std::endl;
        }
      } else if (command.kind == polipo::ControlCommand::Kind::BadParents) {
        std::cerr << "polipo: bad parents line on the channel (" << command.why << "); the parents stay as they were"
                  << std::endl;
      } else if (command.kind == polipo::ControlCommand::Kind::Lan) {
        server.ShareWithLan(command.on);
        std::cerr << "polipo: " << (command.on ? "shared with the local network" : "loopback only") << std::endl;
      } else if (command.kind == polipo::ControlCommand::Kind::Block) {
        server.BlockTunnel(command.on);
        std::cerr << "polipo: "
                  << (command.on ? "the tunnel is down: its requests are answered here"
                                 : "requests go to the tunnel again")
                  << std::endl;
      } else if (command.kind == polipo::ControlCommand::Kind::Table) {
        std::string note;
        std::string answer = polipo::LoadTableCommand(command, server.Routing(), note);
        std::cerr << "polipo: " << note << std::endl;
        server.Reply(answer);
      } else if (command.kind == polipo::ControlCommand::Kind::Route) {
        server.Reply(polipo::RouteAnswer(command, server.Routing()));
      } else if (line.compare(0, 6, "rules ") == 0 && line.size() > 6 && line.size() < kMaxLine) {
        server.Routing().SetRulesFile(line.substr(6));
      } else if (polipo::ParseMode(line, mode)) {
        if (mode != server.Routing().Mode()) {
          server.Routing().SetMode(mode);
          std::cerr << "polipo: routing: mode " << polipo::ModeName(mode) << std::endl;
        }
      } else {
        std::cerr << "polipo: routing: unknown mode on the channel ignored" << std::endl;
      }
      line.clear();
    }
  }
  server.ShareWithLan(false);
  std::cerr << "polipo: the channel ended: loopback only" << std::endl;
}

// A handle (descriptor) given on the command line: digits only.
bool ParseHandle(const std::string& text, uintptr_t& out) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = static_cast<uintptr_t>(std::stoull(text));
  return true;
}

// Whether an inherited handle (descriptor) is a pipe, as the traffic
// report's must be: anything else is left alone.
bool IsPipe(uintptr_t handle) {
#ifdef _WIN32
  return handle != 0 && GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_PIPE;
#else
  struct stat st;
  return handle <= 0x7fffffff && fstat(static_cast<int>(handle), &st) == 0 && S_ISFIFO(st.st_mode);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = Arguments(argc, argv);
  std::string configPath = "pconfig", rulesPath;
  polipo::ProxyMode mode = polipo::ProxyMode::Global;
  bool haveChannel = false, haveTraffic = false;
  uintptr_t channel = 0, traffic = 0;
  const char* usage = " (usage: polipo -c CONFIGFILE [-m global|bypass_cn] [-r RULESFILE] [-p CHANNEL] [-t TRAFFIC])";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool more = i + 1 < args.size();
    if (a == "-c" && more) {
      configPath = args[++i];
    } else if (a == "-r" && more) {
      rulesPath = args[++i];
    } else if (a == "-m" && more) {
      // An unknown mode is the global one: everything through the tunnel.
      if (!polipo::ParseMode(args[++i], mode)) mode = polipo::ProxyMode::Global;
    } else if (a == "-p" && more) {
      const std::string& v = args[++i];
      if (!ParseHandle(v, channel)) return Fail("bad channel \"" + v + "\"" + usage);
      haveChannel = true;
    } else if (a == "-t" && more) {
      const std::string& v = args[++i];
      if (!ParseHandle(v, traffic)) return Fail("bad traffic handle \"" + v + "\"" + usage);
      haveTraffic = true;
    } else {
      return Fail("unknown argument \"" + a + "\"" + usage);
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
    server.LoadTables();
    server.Routing().SetMode(mode);
    std::cerr << "polipo: routing: mode " << polipo::ModeName(mode) << std::endl;
    server.Routing().SetRulesFile(rulesPath);
    if (haveChannel) std::thread(ReadModeChannel, channel, std::ref(server)).detach();
    if (haveTraffic && IsPipe(traffic)) {
      server.ReportDirectTraffic(traffic);
    } else if (haveTraffic) {
      std::cerr << "polipo: the traffic handle is no pipe; no traffic is reported" << std::endl;
    }
    if (config.verbose) {
      std::cerr << "polipo: listening on " << config.proxyAddress << ":" << config.proxyPort << ", SOCKS5 parents "
                << DescribeParents(server) << ", " << server.Workers()
                << (server.Workers() == 1 ? " worker thread" : " worker threads") << std::endl;
    }
    server.Run();
  } catch (const std::exception& e) {
    return Fail(std::string("fatal: ") + e.what());
  }
  return 0;
}
