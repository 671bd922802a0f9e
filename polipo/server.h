// The proxy server: a loopback listener and the client connections it serves,
// spread over a few worker threads (one Asio io_context each; a connection
// lives on one thread for its whole life, so connections share no state but a
// counter). Every upstream connection goes through the SOCKS5 parent.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asio/io_context.hpp"
#include "asio/ip/tcp.hpp"
#include "asio/steady_timer.hpp"
#include "config.h"

namespace polipo {

// What every connection reads and never changes, plus the live count.
struct ServerContext {
  ProxyConfig config;
  asio::ip::tcp::endpoint parent;
  std::atomic<int> connections{0};
  void Log(const std::string& line) const;  // only when verbose
};

class Server {
 public:
  explicit Server(const ProxyConfig& config);
  ~Server();
  // Resolves the SOCKS parent and opens the listener; false with a one-line
  // reason when either fails.
  bool Open(std::string& error);
  // Serves until the process ends.
  void Run();

 private:
  void Accept();

  std::shared_ptr<ServerContext> shared_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  size_t next_ = 0;
};

}  // namespace polipo
