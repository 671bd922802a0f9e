// Idle upstream connections, kept for the next request to the same route,
// host and port from any client connection, on any worker thread.
//
// A connection is put here only after a response whose end was seen and which
// allows reuse (see Session); it stays at most kIdleSeconds. Beyond kPerHost
// per host and port or kTotal in all, the oldest go within a second: a burst
// of connections finishing together (many clients of one host) is not closed
// only to be opened again a moment later, and the count stays bounded by the
// client connections, each of which has at most one upstream connection. An
// idle connection that has become readable (the server closed it, or sent
// bytes nobody asked for) is never handed out. CONNECT tunnels never come here.
//
// Every worker thread takes and puts; one mutex guards the list. A
// connection stays with the io_context it was opened on: a session of
// another worker that takes it has its handlers run on its own thread (see
// Session), and connections of the taker's own io_context are handed out
// first, so that in the steady state each thread keeps its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "asio/execution_context.hpp"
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

  // `io` runs the timer that closes what stayed too long.
  explicit UpstreamPool(asio::io_context& io);
  ~UpstreamPool();

  // Moves the most recently kept usable connection for `key` into `out`,
  // one of the io_context `home` when there is such, and its place on its
  // SOCKS parent into `hold`; false when there is none. Every connection is
  // looked at before it is handed out, however briefly it was idle: bytes a
  // server sent after the response it was kept after would otherwise become
  // the next client's.
  bool Take(const std::string& key, const asio::execution_context& home, asio::ip::tcp::socket& out, ParentHold& hold);
  // Keeps a connection for `key` (the route and "host:port" of the target),
  // still counted on its parent while it waits.
  void Put(const std::string& key, asio::ip::tcp::socket socket, ParentHold hold);

  size_t Size() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::string key;
    asio::ip::tcp::socket socket;
    Clock::time_point since;
    ParentHold hold;
  };
  using Iterator = std::list<Idle>::iterator;
  // The lock is held by the callers of these.
  void Sweep();
  void Wake(Clock::time_point at);
  Iterator Drop(Iterator it);  // closes and forgets one

  mutable std::mutex mutex_;
  std::list<Idle> idle_;                            // oldest first
  std::unordered_map<std::string, size_t> perKey_;  // how many of idle_ each key has
  asio::steady_timer timer_;
  bool armed_ = false;
  uint64_t waits_ = 0;  // counts the timer's waits
  Clock::time_point wake_;
};

// The execution context (io_context) a socket's operations run on.
const asio::execution_context& ContextOf(asio::ip::tcp::socket& socket);

// Whether an idle connection has become readable: end of file, an error, or
// bytes. Each of these makes it unusable for a new request.
bool IdleConnectionGone(asio::ip::tcp::socket& socket);

}  // namespace polipo
