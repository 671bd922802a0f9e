// The pool of idle upstream connections; see pool.h. Every member takes the
// one mutex; the timer's own handler too, on the io_context it was given.
// Idle connections are not watched with a pending read (that would cost a
// handler per request): a look at the socket when it is taken tells whether
// the server has closed it meanwhile, and the timer closes what stayed too
// long.
#include "pool.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace polipo {

const asio::execution_context& ContextOf(asio::ip::tcp::socket& socket) {
  return asio::query(socket.get_executor(), asio::execution::context);
}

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
  std::lock_guard<std::mutex> lock(mutex_);
  timer_.cancel();
  while (!idle_.empty()) Drop(idle_.begin());
}

size_t UpstreamPool::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

UpstreamPool::Iterator UpstreamPool::Drop(Iterator it) {
  asio::error_code ec;
  it->socket.close(ec);
  auto count = perKey_.find(it->key);
  if (count != perKey_.end() && --count->second == 0) perKey_.erase(count);
  return idle_.erase(it);
}

bool UpstreamPool::Take(const std::string& key, const asio::execution_context& home, asio::ip::tcp::socket& out,
                        ParentHold& hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (perKey_.find(key) == perKey_.end()) return false;
  Iterator chosen = idle_.end();
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->key != key) continue;
    if (IdleConnectionGone(it->socket)) {
      it = Drop(it);
      continue;
    }
    if (&ContextOf(it->socket) == &home) {
      chosen = it;
      break;
    }
    if (chosen == idle_.end()) chosen = it;  // another thread's, if none of our own is left
  }
  if (chosen == idle_.end()) return false;
  out = std::move(chosen->socket);
  hold = std::move(chosen->hold);
  auto count = perKey_.find(key);
  if (--count->second == 0) perKey_.erase(count);
  idle_.erase(chosen);
  return true;
}

void UpstreamPool::Put(const std::string& key, asio::ip::tcp::socket socket, ParentHold hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = Clock::now();
  idle_.push_back(Idle{key, std::move(socket), now, std::move(hold)});
  bool over = ++perKey_[key] > kPerHost || idle_.size() > kTotal;
  Wake(over ? now + std::chrono::seconds(1) : idle_.front().since + std::chrono::seconds(kIdleSeconds));
}

void UpstreamPool::Wake(Clock::time_point at) {
  if (armed_ && wake_ <= at) return;
  armed_ = true;
  wake_ = at;
  timer_.expires_at(at);
  // A wait that had already run out when it was replaced still comes: only
  // the latest one counts.
  timer_.async_wait([this, wait = ++waits_](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (wait != waits_) return;
    armed_ = false;
    Sweep();
  });
}

// Closes what has been idle too long and, beyond the bounds, the oldest; then
// waits for the next oldest to expire.
void UpstreamPool::Sweep() {
  auto now = Clock::now();
  while (!idle_.empty() && now - idle_.front().since >= std::chrono::seconds(kIdleSeconds)) Drop(idle_.begin());
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (perKey_[it->key] > kPerHost || idle_.size() > kTotal) {
      it = Drop(it);
    } else {
      ++it;
    }
  }
  if (!idle_.empty()) Wake(idle_.front().since + std::chrono::seconds(kIdleSeconds));
}

}  // namespace polipo
