// Idle upstream connections, kept for the next request to the same host and
// port from any client connection of this worker thread (one pool per
// io_context; with the default single worker that is every client).
//
// A connection is put here only after a response whose end was seen and which
// allows reuse (see Session); it stays at most kIdleSeconds, at most
// kPerHost per host and port and kTotal in all (the oldest goes first). An idle
// connection that has become readable (the server closed it, or sent bytes
// nobody asked for) is never handed out. CONNECT tunnels never come here.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <string>

#include "asio/io_context.hpp"
#include "asio/ip/tcp.hpp"
#include "asio/steady_timer.hpp"

namespace polipo {

class UpstreamPool {
 public:
  static constexpr int kIdleSeconds = 30;
  static constexpr size_t kPerHost = 8;
  static constexpr size_t kTotal = 32;

  explicit UpstreamPool(asio::io_context& io);
  ~UpstreamPool();

  // Moves the most recently kept usable connection for `key` into `out`;
  // false when there is none.
  bool Take(const std::string& key, asio::ip::tcp::socket& out);
  // Keeps a connection for `key` ("host:port" of the target).
  void Put(const std::string& key, asio::ip::tcp::socket socket);

  size_t Size() const { return idle_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::string key;
    asio::ip::tcp::socket socket;
    Clock::time_point since;
  };
  void Sweep();

  std::list<Idle> idle_;  // oldest first
  asio::steady_timer timer_;
  bool sweeping_ = false;
};

// Whether an idle connection has become readable: end of file, an error, or
// bytes. Each of these makes it unusable for a new request.
bool IdleConnectionGone(asio::ip::tcp::socket& socket);

}  // namespace polipo
