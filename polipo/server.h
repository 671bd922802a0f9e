// The proxy server: the loopback listener and the worker threads that run the
// client connections (one Asio io_context each; a connection lives on one
// thread for its whole life), with the one pool of idle upstream connections
// they share. As many workers as pconfig's workerThreads, or when it sets
// none, as the processors this process may run on, at most kMaxDefaultWorkers.
// The connections themselves are in session.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "asio/io_context.hpp"
#include "asio/ip/tcp.hpp"
#include "asio/steady_timer.hpp"
#include "config.h"
#include "lan.h"
#include "pool.h"
#include "session.h"

namespace polipo {

// Worker threads when pconfig sets none: one per processor this process
// may run on (its affinity), at most kMaxDefaultWorkers.
constexpr int kMaxDefaultWorkers = 4;
int DefaultWorkerThreads();

class Server {
 public:
  explicit Server(const ProxyConfig& config);
  int Workers() const { return static_cast<int>(workers_.size()); }
  ~Server();
  // Resolves the SOCKS parent and opens the listener; false with a one-line
  // reason when either fails.
  bool Open(std::string& error);
  // After a failed Open: true when the listener's address is held by another
  // socket (the caller exits with its own code for that case).
  bool AddressTaken() const { return addressTaken_; }
  // Serves until the process ends; the rules file is looked at every second.
  void Run();
  // The mode, the rules file and the tables; set before Run.
  RoutingState& Routing() { return context_.routing; }
  // Loads the tables pconfig names; a table that cannot be loaded is left
  // empty (its destinations go through the tunnel) and named in the log.
  void LoadTables();
  // Shares the proxy with the local network or stops sharing it; any
  // thread may call it, the change is made on the listener's thread. On:
  // the proxy also listens on each of the machine's network addresses
  // (looked at again every 30 s while shared) at its port. Off: those
  // listeners close and the local network's clients go within a second.
  void ShareWithLan(bool on);
  // Answers every request routed through the tunnel at once with a page that
  // says the tunnel is down (on), or sends them to it again (off); any
  // thread may call it.
  void BlockTunnel(bool on) { context_.tunnelBlocked = on; }
  // Replaces the SOCKS parents (each a loopback address; the first is the
  // SSH client's 10060) for the connections opened from now on; any thread.
  // Connections already open stay on their parents. False with a reason
  // when the list cannot be used; the parents stay as they were then.
  bool SetParents(const std::vector<HostPort>& list, std::string& error);
  std::vector<asio::ip::tcp::endpoint> Parents() const { return context_.parents.List(); }
  // Reports the bytes of direct upstream connections on this pipe's write
  // end (traffic_report.h); called before Run.
  void ReportDirectTraffic(uintptr_t pipe) { context_.directTraffic = std::make_unique<TrafficReport>(pipe); }
  // Answers a line of the channel on that pipe; nothing without one.
  void Reply(const std::string& text) {
    if (context_.directTraffic) context_.directTraffic->Reply(text);
  }

 private:
  struct Worker {
    asio::io_context io;
  };
  void Accept(asio::ip::tcp::acceptor& acceptor);
  void Accepted(Worker& worker, asio::ip::tcp::socket socket);
  // A connection over a limit gets `text` (a whole 503 answer).
  void Refuse(Worker& worker, asio::ip::tcp::socket socket, const std::string& text);
  // The listeners on the machine's addresses, made to match what sharing
  // and the current addresses ask for (listener's thread only).
  void UpdateLanListeners();

  ServerContext context_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<UpstreamPool> pool_;  // its timer on the first worker
  asio::ip::tcp::acceptor acceptor_;
  bool addressTaken_ = false;
  size_t next_ = 0;
  bool lanWanted_ = false;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> lanAcceptors_;
  asio::steady_timer lanRescan_;
};

}  // namespace polipo
