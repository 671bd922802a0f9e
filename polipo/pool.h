// Idle upstream connections, kept for the next request to the same host and
// port from any client connection of this worker thread (one pool per
// io_context; with the default single worker that is every client).
//
// A connection is put here only after a response whose end was seen and which
// allows reuse (see Session); it stays at most kIdleSeconds. Beyond kPerHost
// per host and port or kTotal in all, the oldest go within a second: a burst
// of connections finishing together (many clients of one host) is not closed
// only to be opened again a moment later, and the count stays bounded by the
// client connections, each of which has at most one upstream connection. An
// idle connection that has become readable (the server closed it, or sent
// bytes nobody asked for) is never handed out. CONNECT tunnels never come here.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <string>

#include "asio/io_context.hpp"
#include "asio/ip/tcp.hpp"
#include "asio/steady_timer.hpp"
#include "parents.h"

namespace polipo {

class UpstreamPool {
 public:
  static constexpr int kIdleSeconds = 30;
  static constexpr size_t kPerHost = 8;
  static constexpr size_t kTotal = 32;

  explicit UpstreamPool(asio::io_context& io);
  ~UpstreamPool();

  // Moves the most recently kept usable connection for `key` into `out`,
  // and its place on its SOCKS parent into `hold`; false when there is none. Every connection is looked at before it is
  // handed out, however briefly it was idle: bytes a server sent after the
  // response it was kept after would otherwise become the next client's.
  bool Take(const std::string& key, asio::ip::tcp::socket& out, ParentHold& hold);
  // Keeps a connection for `key` (the route and "host:port" of the target),
  // still counted on its parent while it waits.
  void Put(const std::string& key, asio::ip::tcp::socket socket, ParentHold hold);

  size_t Size() const { return idle_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::string key;
    asio::ip::tcp::socket socket;
    Clock::time_point since;
    ParentHold hold;
  };
  void Sweep();
  void Wake(Clock::time_point at);
  bool OverBounds() const;

  std::list<Idle> idle_;  // oldest first
  asio::steady_timer timer_;
  bool armed_ = false;
  Clock::time_point wake_;
};

// Whether an idle connection has become readable: end of file, an error, or
// bytes. Each of these makes it unusable for a new request.
bool IdleConnectionGone(asio::ip::tcp::socket& socket);

}  // namespace polipo
