// The pool of idle upstream connections; see pool.h. Runs on its worker's
// thread only, so it needs no lock. Idle connections are not watched with a
// pending read (that would cost a handler per request): a look at the socket
// when it is taken tells whether the server has closed it meanwhile, and a
// timer closes what stayed too long.
#include "pool.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace polipo {

bool IdleConnectionGone(asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return true;
#ifdef _WIN32
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket.native_handle(), &readable);
  timeval now = {0, 0};
  return select(0, &readable, nullptr, nullptr, &now) != 0;
#else
  pollfd p = {socket.native_handle(), POLLIN, 0};
  return poll(&p, 1, 0) != 0;
#endif
}

UpstreamPool::UpstreamPool(asio::io_context& io) : timer_(io) {}

UpstreamPool::~UpstreamPool() {
  asio::error_code ec;
  timer_.cancel();
  for (auto& i : idle_) i.socket.close(ec);
}

bool UpstreamPool::Take(const std::string& key, asio::ip::tcp::socket& out) {
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->key != key) continue;
    if (IdleConnectionGone(it->socket)) {
      asio::error_code ec;
      it->socket.close(ec);
      it = idle_.erase(it);
      continue;
    }
    out = std::move(it->socket);
    idle_.erase(it);
    return true;
  }
  return false;
}

void UpstreamPool::Put(const std::string& key, asio::ip::tcp::socket socket) {
  // Room for one more: the oldest of this key when the key is at its bound,
  // else the oldest of all when the pool is full.
  size_t sameKey = 0;
  for (const auto& i : idle_) sameKey += i.key == key;
  auto victim = idle_.end();
  if (sameKey >= kPerHost) {
    victim = idle_.begin();
    while (victim->key != key) ++victim;
  } else if (idle_.size() >= kTotal) {
    victim = idle_.begin();
  }
  if (victim != idle_.end()) {
    asio::error_code ec;
    victim->socket.close(ec);
    idle_.erase(victim);
  }
  idle_.push_back(Idle{key, std::move(socket), Clock::now()});
  if (!sweeping_) Sweep();
}

// Closes what has been idle too long, then waits for the next oldest.
void UpstreamPool::Sweep() {
  sweeping_ = false;
  auto limit = std::chrono::seconds(kIdleSeconds);
  auto now = Clock::now();
  asio::error_code ec;
  while (!idle_.empty() && now - idle_.front().since >= limit) {
    idle_.front().socket.close(ec);
    idle_.pop_front();
  }
  if (idle_.empty()) return;
  sweeping_ = true;
  timer_.expires_at(idle_.front().since + limit);
  timer_.async_wait([this](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    Sweep();
  });
}

}  // namespace polipo
