// What a client may reach, and the local network's share of connections;
// see guard.h.
#include "guard.h"

#include <algorithm>

#include "lan.h"

namespace polipo {
namespace {

// An IPv4 address mapped into IPv6 is that IPv4 address.
asio::ip::address Plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool SameAddress(const asio::ip::address& a, const asio::ip::address& b) {
  // Families must match first, because to_v4() on an IPv6 address throws.
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4() == b.to_v4();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();  // whatever the scope
}

// `a` must have been through Plain() already; only the machine's side is unmapped here.
bool IsOwn(const asio::ip::address& a, const std::vector<asio::ip::address>& own) {
  return std::any_of(own.begin(), own.end(), [&](const asio::ip::address& o) { return SameAddress(Plain(o), a); });
}

// For address kinds only. A Name would fall through to the IPv6 branch, so Screen deals with names
// before it calls this.
asio::ip::address AddressOf(const HostKey& h) {
  if (h.kind == HostKey::Kind::V4) return asio::ip::address_v4(h.v4);
  return asio::ip::address_v6(h.v6);
}

}  // namespace

const char* ClosedName(Closed why) {
  switch (why) {
    case Closed::No: return "open";
    case Closed::Loopback: return "this machine's loopback";
    case Closed::Unspecified: return "the unspecified address";
    case Closed::LinkLocal: return "a link-local address";
    case Closed::Multicast: return "a multicast or broadcast address";
    case Closed::OwnAddress: return "an address of this machine";
    case Closed::DotlessName: return "a name of this machine's resolver";
    case Closed::Unreadable: return "a host that cannot be read";
    case Closed::Loop: return "the proxy itself";
  }
  return "?";
}

std::string RefusalText(Closed why, const std::string& what) {
  // The loop has a sentence of its own because it is refused to this machine's programs too, while
  // the text below speaks of other devices.
  if (why == Closed::Loop) return "代理不能连接到它自己的端口（" + what + "）。";
  const char* which = "";
  switch (why) {
    case Closed::Loopback: which = "这台电脑的本机回环地址"; break;
    case Closed::Unspecified: which = "未指定的地址"; break;
    case Closed::LinkLocal: which = "链路本地地址"; break;
    case Closed::Multicast: which = "组播或广播地址"; break;
    case Closed::OwnAddress: which = "这台电脑自己的地址"; break;
    case Closed::DotlessName: which = "只有这台电脑能解析的名字"; break;
    case Closed::Unreadable: which = "无法识别的主机"; break;
    default: break;
  }
  return std::string("共享给局域网的代理不为其他设备访问") + which + "（" + what + "）。";
}

Closed ClosedToLan(const asio::ip::address& address, const std::vector<asio::ip::address>& own) {
  const asio::ip::address a = Plain(address);
  if (a.is_v4()) {
    // In host order the top byte is the first number of the address, which the shifts below rely
    // on.
    const uint32_t v = a.to_v4().to_uint();
    if ((v >> 24) == 127) return Closed::Loopback;
    if ((v >> 24) == 0) return Closed::Unspecified;  // 0.0.0.0/8: "this host"
    if ((v >> 16) == (169u << 8 | 254)) return Closed::LinkLocal;
    // The top three bits are all set for a first number of 224 to 255: 239 >> 5 is 7, 223 >> 5 is
    // 6.
    if ((v >> 29) == 7) return Closed::Multicast;  // 224.0.0.0/4 and above, the broadcast address among them
  } else {
    const asio::ip::address_v6 v6 = a.to_v6();
    if (v6.is_loopback()) return Closed::Loopback;
    if (v6.is_unspecified()) return Closed::Unspecified;
    if (v6.is_link_local()) return Closed::LinkLocal;
    if (v6.is_multicast()) return Closed::Multicast;
  }
  return IsOwn(a, own) ? Closed::OwnAddress : Closed::No;
}

std::shared_ptr<const std::vector<asio::ip::address>> OwnAddresses::Get() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The null test covers the first call, when `taken_` holds no real time yet.
    if (list_ && now - taken_ < std::chrono::seconds(1)) return list_;
  }
  // Looked up outside the lock; two threads may both look, which is harmless.
  auto fresh = std::make_shared<const std::vector<asio::ip::address>>(MachineAddresses(true));
  std::lock_guard<std::mutex> lock(mutex_);
  // Callers still reading the former list keep it alive through their own shared_ptr; the list
  // itself is never changed.
  list_ = fresh;
  taken_ = now;
  return fresh;
}

Closed Guard::Screen(bool lanPeer, const HostKey* host, uint16_t port, Route route) {
  // An unreadable host is refused here only to a LAN peer; for this machine's programs the screen
  // lets it pass.
  if (!host) return lanPeer ? Closed::Unreadable : Closed::No;
  if (host->kind == HostKey::Kind::Name) {
    if (!lanPeer) return Closed::No;
    const std::string& n = host->name;
    const std::string localhost = ".localhost";
    // The size test keeps the subtraction from wrapping below zero. "a.localhost" matches from
    // position 1; "x.mylocalhost" does not, because the suffix includes its dot.
    bool underLocalhost =
        n == "localhost" ||
        (n.size() > localhost.size() && n.compare(n.size() - localhost.size(), localhost.size(), localhost) == 0);
    return n.find('.') == std::string::npos || underLocalhost ? Closed::DotlessName : Closed::No;
  }
  const asio::ip::address a = AddressOf(*host);
  // Done for both routes, so a LAN peer cannot name a closed address through the tunnel either.
  if (lanPeer) {
    Closed c = ClosedToLan(a, *own_.Get());
    if (c != Closed::No) return c;
  }
  // Passes false because the LAN ranges were checked just above, which leaves only the loop test.
  return route == Route::Direct ? ScreenAddress(false, a, port) : Closed::No;
}

Closed Guard::ScreenAddress(bool lanPeer, const asio::ip::address& address, uint16_t port) {
  const asio::ip::address a = Plain(address);
  if (lanPeer) {
    Closed c = ClosedToLan(a, *own_.Get());
    if (c != Closed::No) return c;
  }
  if (port != proxyPort_) return Closed::No;
  // Every loopback address counts: it is this machine whichever it is.
  if (a.is_loopback() || a.is_unspecified() || IsOwn(a, *own_.Get())) return Closed::Loop;
  return Closed::No;
}

bool Guard::FirstOf(const asio::ip::address& peer, Note kind) {
  std::lock_guard<std::mutex> lock(loggedMutex_);
  // Counts pairs of peer and note, so one peer can fill two places. Once full, even a new peer
  // gets false and is not logged.
  if (logged_.size() >= kMaxLoggedPeers) return false;
  return logged_.emplace(peer, kind).second;
}

std::string LanSlots::Key(const asio::ip::address& peer) {
  const asio::ip::address a = Plain(peer);
  if (a.is_v4()) return a.to_string();
  auto b = a.to_v6().to_bytes();
  // Clears the low 64 bits, so 2001:db8:1:2:a:b:c:d counts under 2001:db8:1:2::/64 with its
  // neighbours.
  std::fill(b.begin() + 8, b.end(), 0);
  return asio::ip::address_v6(b).to_string() + "/64";
}

bool LanSlots::Take(const asio::ip::address& peer) {
  const std::string key = Key(peer);
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked before held_[key], which would insert an entry for a peer that gets no slot. With
  // limits of 2 per peer and 3 in all, one device's third connection fails below; once a second
  // device holds one, everyone fails here.
  if (total_ >= all_) return false;
  int& mine = held_[key];
  if (mine >= perPeer_) return false;
  ++mine;
  ++total_;
  return true;
}

void LanSlots::Give(const asio::ip::address& peer) {
  const std::string key = Key(peer);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(key);
  // Without an entry nothing is subtracted, so `total_` stays the sum of the counts in `held_`.
  if (it == held_.end()) return;
  --total_;
  // Dropping the entry at zero keeps the map to peers that hold connections.
  if (--it->second <= 0) held_.erase(it);
}

int LanSlots::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

LanSlot& LanSlot::operator=(LanSlot&& other) noexcept {
  // Without this test a self-move would give the slot back while its connection still runs.
  if (this != &other) {
    if (slots_) slots_->Give(peer_);
    slots_ = other.slots_;
    peer_ = other.peer_;
    // Leaves `other` empty, or its destructor would give the same slot back a second time.
    other.slots_ = nullptr;
  }
  return *this;
}

}  // namespace polipo
