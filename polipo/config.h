// The proxy's settings and the reader of its configuration file (pconfig).
// The file uses polipo's syntax: one "name = value" a line, values bare or in
// double quotes, '#' starts a comment. Names this program does not know are
// reported as warnings; a value it cannot use is an error. The listening address
// must be a loopback address: the proxy is never reachable from other machines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace polipo {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

struct ProxyConfig {
  std::string proxyAddress = "127.0.0.1";
  uint16_t proxyPort = 8123;
  // The SOCKS parents, the first one the SSH client's 10060 (parents.h);
  // empty: none configured.
  std::vector<HostPort> socksParents;
  bool verbose = false;
  int clientTimeout = 60;     // seconds a client may stay silent or stall
  int serverTimeout = 60;     // seconds to connect and to see a response
  int idleTimeout = 600;      // seconds a server may stay silent once its answer began
  int tunnelTimeout = 600;    // seconds a CONNECT tunnel may stay idle
  int maxConnections = 1000;  // client connections served at once
  // While shared, what the devices of the local network may hold: all of
  // them together (at most half of maxConnections, whatever this says, so
  // that the rest stay this machine's) and one device alone; and how long a
  // tunnel of theirs may stay idle.
  int lanConnections = 256;
  int lanPeerConnections = 64;
  int lanTunnelTimeout = 120;
  int workerThreads = 0;  // threads that run connections; 0: from the processors (server.h)
  // The router's built-in tables (files beside the program); empty: none.
  std::string domesticDomainsFile;
  std::string cnRangesFile;
};

struct ConfigResult {
  bool ok = false;
  std::string error;                  // one line, set when !ok
  std::vector<std::string> warnings;  // one line each
};

// Parses the text of a configuration file; `source` names it in messages.
ConfigResult ParseConfig(const std::string& text, const std::string& source, ProxyConfig& config);

// Reads and parses a file; a missing or unreadable file is an error.
ConfigResult LoadConfigFile(const std::string& path, ProxyConfig& config);

// Splits "host:port", "[v6]:port"; false when the form or the port is bad.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port);

// Reads a list of "host:port" items separated by commas or blanks, as
// socksParentProxy and the channel's "parents" line give it: at least one
// item, at most kMaxSocksParents. False with a reason when an item is bad.
constexpr size_t kMaxSocksParents = 16;
bool ParseHostPortList(const std::string& text, std::vector<HostPort>& out, std::string& why);

}  // namespace polipo
