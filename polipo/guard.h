// What a client may reach through the proxy, and how many connections the
// devices of the local network may hold.
//
// This machine's own programs reach what they reached without the proxy,
// but never the proxy's own listeners: a request to itself would chain one
// session to the next until the connection limit. A device of the local
// network (while the proxy is shared) reaches only what the tunnel and the
// open internet offer: never this machine's loopback, any of its own
// addresses, the unspecified address, link-local ones (169.254.0.0/16 with
// the cloud metadata address, fe80::/10) or multicast, nor a name without a
// dot (or under "localhost"), which only this machine's resolver knows; nor a
// host the router cannot read. Addresses are checked as literals and, on the
// direct way, as every address a name resolves to, once it is resolved and
// before any is connected to. A name sent through the tunnel is resolved by
// the SSH server and cannot be checked here.
//
// Refusals are 403 with a short Chinese text; each peer's first refusal is
// logged (at most kMaxLoggedPeers peers are remembered, then no more are
// logged: a device may take addresses without end).
//
// Every member may be called from any worker thread: the caches, the log of
// peers and the connection counts each sit behind a mutex of their own, and
// nothing here calls out while holding one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "asio/ip/address.hpp"
#include "router.h"

namespace polipo {

// Why an address is closed, to whom.
enum class Closed {
  No,
  Loopback,
  Unspecified,
  LinkLocal,
  Multicast,
  OwnAddress,
  DotlessName,
  Unreadable,
  Loop,  // the proxy's own listener, closed to everyone
};

// The Chinese text of a refusal page for `what` ("host:port").
std::string RefusalText(Closed why, const std::string& what);
// The same in a few English words, for the log.
const char* ClosedName(Closed why);

// The class of an address a device of the local network may not reach
// (mapped IPv4 as IPv4; scope ids ignored), or No. `own` holds the
// machine's addresses.
Closed ClosedToLan(const asio::ip::address& a, const std::vector<asio::ip::address>& own);

// The machine's own addresses on every interface (up or not, loopback
// included), looked at again when they are older than a second.
class OwnAddresses {
 public:
  std::shared_ptr<const std::vector<asio::ip::address>> Get();

 private:
  std::mutex mutex_;
  std::shared_ptr<const std::vector<asio::ip::address>> list_;
  std::chrono::steady_clock::time_point taken_;
};

class Guard {
 public:
  static constexpr size_t kMaxLoggedPeers = 1024;

  // The proxy's port, before any connection is served.
  void SetProxyPort(uint16_t port) { proxyPort_ = port; }

  // The request's host as the client gave it, before any lookup: `host` is
  // null when the router could not read it. The route matters for the loop
  // only: through the tunnel, loopback is the SSH server's.
  Closed Screen(bool lanPeer, const HostKey* host, uint16_t port, Route route);
  // An address the direct way is about to connect to.
  Closed ScreenAddress(bool lanPeer, const asio::ip::address& address, uint16_t port);

  // What is logged once per peer.
  enum class Note { Refused, ShareUsedUp };
  // Passes `line` to `log` when it is the peer's first of its kind.
  template <typename Log>
  void NoteOnce(const asio::ip::address& peer, Note kind, const std::string& line, Log log) {
    if (FirstOf(peer, kind)) log(line);
  }
  template <typename Log>
  void NoteRefusal(const asio::ip::address& peer, Closed why, const std::string& what, Log log) {
    NoteOnce(peer, Note::Refused,
             "refused " + peer.to_string() + " a request for " + what + " (" + ClosedName(why) +
                 "); its further refusals are not logged",
             log);
  }

 private:
  bool FirstOf(const asio::ip::address& peer, Note kind);

  uint16_t proxyPort_ = 0;
  OwnAddresses own_;
  std::mutex loggedMutex_;
  std::set<std::pair<asio::ip::address, Note>> logged_;
};

// The connections the devices of the local network hold: at most `perPeer`
// for one device (an IPv4 address, an IPv6 /64: a device may take any
// number of addresses of its prefix) and `all` for all of them together, so
// that the rest of the proxy's connections stay this machine's.
class LanSlots {
 public:
  // Before any connection is served.
  void SetLimits(int perPeer, int all) {
    perPeer_ = perPeer;
    all_ = all;
  }
  // A slot for one more connection of `peer`; false when its share or the
  // local network's is used up.
  bool Take(const asio::ip::address& peer);
  void Give(const asio::ip::address& peer);
  int Held() const;

 private:
  static std::string Key(const asio::ip::address& peer);

  int perPeer_ = 0, all_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, int> held_;
  int total_ = 0;
};

// One connection's slot, given back when it ends (on whatever thread).
class LanSlot {
 public:
  LanSlot() = default;
  LanSlot(LanSlots& slots, const asio::ip::address& peer) : slots_(&slots), peer_(peer) {}
  LanSlot(LanSlot&& other) noexcept : slots_(other.slots_), peer_(other.peer_) { other.slots_ = nullptr; }
  LanSlot& operator=(LanSlot&& other) noexcept;
  LanSlot(const LanSlot&) = delete;
  LanSlot& operator=(const LanSlot&) = delete;
  ~LanSlot() {
    if (slots_) slots_->Give(peer_);
  }

 private:
  LanSlots* slots_ = nullptr;
  asio::ip::address peer_;
};

}  // namespace polipo
