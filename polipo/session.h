// One client connection of the proxy (see session.cpp), and what every
// connection shares: the settings, the SOCKS parents and the count of open
// client connections.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "asio/ip/tcp.hpp"
#include "config.h"
#include "guard.h"
#include "router.h"
#include "traffic_report.h"
#include "upstream.h"

namespace polipo {

class UpstreamPool;

struct ServerContext {
  ProxyConfig config;
  SocksParents parents;
  std::atomic<int> connections{0};
  RoutingState routing{[this](const std::string& line) { Note(line); }};
  SocksWay socks{parents, [this](const std::string& line) { Note(line); }};
  DirectWay direct;
  // Shared with the local network: its devices are served too (lan.h).
  std::atomic<bool> lanShared{false};
  // The tunnel is down and its requests are answered by the proxy itself
  // (the channel's "block on"); those routed direct go on.
  std::atomic<bool> tunnelBlocked{false};
  // What clients may reach, and the local network's connections (guard.h).
  Guard guard;
  LanSlots lanSlots;
  // The report of the bytes of direct upstream connections (traffic_report.h);
  // null when the starting program asked for none.
  std::unique_ptr<TrafficReport> directTraffic;

  bool Verbose() const { return config.verbose; }
  void Log(const std::string& line) const;   // only when verbose
  void Note(const std::string& line) const;  // always: routing facts, rare
  OriginWay& Way(Route r) { return r == Route::Direct ? static_cast<OriginWay&>(direct) : socks; }
  // The PAC for the current mode and rules, built again only after a change.
  void Pac(std::string& text, std::string& etag);

 private:
  std::mutex pacMutex_;
  uint64_t pacGeneration_ = ~uint64_t(0);
  std::string pacText_, pacEtag_;
};

// Serves an accepted client connection on its socket's executor until it
// ends. `context` and `pool` (the pool every worker shares) outlive it.
// A device of the local network comes with the slot it holds.
void StartSession(asio::ip::tcp::socket client, ServerContext& context, UpstreamPool& pool, LanSlot slot = LanSlot());

}  // namespace polipo
