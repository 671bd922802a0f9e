// The pool of idle upstream connections; see pool.h. Runs on its worker's
// thread only, so it needs no lock. Idle connections are not watched with a
// pending read (that would cost a handler per request): a look at the socket
// when it is taken tells whether the server has closed it meanwhile, and a
// timer closes what stayed too long.
#include "pool.h"

#include <map>
#include <string_view>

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

bool UpstreamPool::Take(const std::string& key, asio::ip::tcp::socket& out, ParentHold& hold) {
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
    hold = std::move(it->hold);
    idle_.erase(it);
    return true;
  }
  return false;
}

void UpstreamPool::Put(const std::string& key, asio::ip::tcp::socket socket, ParentHold hold) {
  auto now = Clock::now();
  idle_.push_back(Idle{key, std::move(socket), now, std::move(hold)});
  Wake(OverBounds() ? now + std::chrono::seconds(1) : idle_.front().since + std::chrono::seconds(kIdleSeconds));
}

bool UpstreamPool::OverBounds() const {
  if (idle_.size() > kTotal) return true;
  std::map<std::string_view, size_t> perHost;
  for (const auto& i : idle_) {
    if (++perHost[i.key] > kPerHost) return true;
  }
  return false;
}

void UpstreamPool::Wake(Clock::time_point at) {
  if (armed_ && wake_ <= at) return;
  armed_ = true;
  wake_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    armed_ = false;
    Sweep();
  });
}

// Closes what has been idle too long and, beyond the bounds, the oldest; then
// waits for the next oldest to expire.
void UpstreamPool::Sweep() {
  auto now = Clock::now();
  asio::error_code ec;
  while (!idle_.empty() && now - idle_.front().since >= std::chrono::seconds(kIdleSeconds)) {
    idle_.front().socket.close(ec);
    idle_.pop_front();
  }
  // Keys copied: the loop erases the entries whose strings a view would see.
  std::map<std::string, size_t> perHost;
  for (const auto& i : idle_) ++perHost[i.key];
  for (auto it = idle_.begin(); it != idle_.end();) {
    size_t& count = perHost[it->key];
    if (count > kPerHost || idle_.size() > kTotal) {
      --count;
      it->socket.close(ec);
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  if (!idle_.empty()) Wake(idle_.front().since + std::chrono::seconds(kIdleSeconds));
}

}  // namespace polipo
