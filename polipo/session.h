// One client connection of the proxy (see session.cpp), and what every
// connection shares: the settings, the SOCKS parent's address and the count of
// open client connections.
#pragma once

#include <atomic>
#include <string>

#include "asio/ip/tcp.hpp"
#include "config.h"

namespace polipo {

class UpstreamPool;

struct ServerContext {
  ProxyConfig config;
  asio::ip::tcp::endpoint parent;
  std::atomic<int> connections{0};
  bool Verbose() const { return config.verbose; }
  void Log(const std::string& line) const;  // only when verbose
};

// Serves an accepted client connection on its socket's executor until it
// ends. `context` and `pool` (the pool of that executor's thread) outlive it.
void StartSession(asio::ip::tcp::socket client, ServerContext& context, UpstreamPool& pool);

}  // namespace polipo
