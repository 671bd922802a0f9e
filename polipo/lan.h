// Sharing the proxy with the local network: which peers may use it and on
// which of the machine's addresses it listens. The SOCKS parent's listener
// is not ours and stays on loopback whatever this says.
#pragma once

#include <vector>

#include "asio/ip/address.hpp"

namespace polipo {

// True for loopback (127.0.0.0/8, ::1) and for the private and link-local
// ranges a device of the local network has: 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, 169.254.0.0/16, fc00::/7, fe80::/10. An IPv4 address
// mapped into IPv6 (::ffff:a.b.c.d) counts as its IPv4 address.
bool IsLocalNetworkPeer(const asio::ip::address& address);

// Whether a client at this address is served: loopback always, the local
// network's ranges only while the proxy is shared.
bool PeerAllowed(const asio::ip::address& address, bool shared);

// The machine's own addresses on interfaces that are up, loopback left out
// (IPv6 link-local ones with their interface's scope). With everyInterface,
// those of every interface, up or not and loopback ones included: all the
// addresses that are this machine's.
std::vector<asio::ip::address> MachineAddresses(bool everyInterface = false);

}  // namespace polipo
