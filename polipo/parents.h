// The SOCKS parents: one listener per SSH connection of the tunnel, all
// leading to the same server. Each upstream connection through the tunnel
// rides one of them for its whole life; a new one goes to the parent that is
// up and carries the fewest open connections, so the channels spread over
// the SSH connections' TCP flows instead of sharing one. On a tie the parent
// given a connection most recently wins (then the first listed): one whose
// connections have all lasted long most likely carries a download or a long
// tunnel, whose queue a page's new connection should not join.
//
// A parent counts as down from the moment a connection to it fails before
// the SOCKS reply (nothing listens, or it closed during the greeting): it is
// tried again, as a last resort or once its second of rest is over, and is up
// again when a connection to it succeeds. Nothing else is routed to it
// meanwhile.
//
// Any thread may use a SocksParents and its holds: the counts are atomic and
// the list is replaced under a lock (SetList), with the parents that stay
// keeping their counts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "asio/ip/tcp.hpp"

namespace polipo {

class SocksParents;

struct SocksParent {
  explicit SocksParent(const asio::ip::tcp::endpoint& e) : endpoint(e) {}
  const asio::ip::tcp::endpoint endpoint;
  std::atomic<int> open{0};           // upstream connections riding it
  std::atomic<uint64_t> lastHeld{0};  // when it got its latest new hold (a count); 0: never
  std::atomic<int64_t> downUntil{0};  // steady-clock ns; 0: up
  std::atomic<bool> down{false};
};

// One upstream connection's place on its parent, counted while it is held.
// Move-only; the count drops when it is released or destroyed.
class ParentHold {
 public:
  ParentHold() = default;
  ParentHold(const ParentHold&) = delete;
  ParentHold& operator=(const ParentHold&) = delete;
  ParentHold(ParentHold&& other) noexcept : parent_(std::move(other.parent_)) {}
  ParentHold& operator=(ParentHold&& other) noexcept;
  ~ParentHold() { Release(); }

  // A new connection on parent (counted, and its latest).
  void Hold(std::shared_ptr<SocksParent> parent);
  void Release();
  const SocksParent* Parent() const { return parent_.get(); }

 private:
  std::shared_ptr<SocksParent> parent_;
};

class SocksParents {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kRest{1000};

  // Replaces the list (order matters: the first wins ties). Parents whose
  // address stays keep their counts and state; empty lists are refused.
  bool SetList(const std::vector<asio::ip::tcp::endpoint>& list);
  std::vector<asio::ip::tcp::endpoint> List() const;

  // The order in which a new connection tries the parents: those that are
  // up (or whose rest is over) by fewest open connections, then the others.
  std::vector<std::shared_ptr<SocksParent>> Order(Clock::time_point now = Clock::now()) const;

  // Returns true when the parent's state changed (for a log line).
  static bool MarkDown(SocksParent& parent, Clock::time_point now = Clock::now());
  static bool MarkUp(SocksParent& parent);

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SocksParent>> parents_;
};

}  // namespace polipo
