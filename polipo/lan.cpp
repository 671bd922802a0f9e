// The local network's ranges and the machine's addresses; see lan.h.
#include "lan.h"

#ifdef _WIN32
#include <iphlpapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

#include <cstring>

namespace polipo {
namespace {

// Answers two separate questions: whether a peer's address lies in the local ranges, and which
// addresses this machine has. PeerAllowed builds on IsLocalNetworkPeer, which brings IPv4 and
// mapped addresses here. MachineAddresses walks the system's interface list, by a different call
// on Windows than elsewhere, and passes each entry to Add, which converts and filters it. No state
// is kept between calls.
bool IsLocalV4(const asio::ip::address_v4& a) {
  const uint32_t v = a.to_uint();
  return (v >> 24) == 127 ||                // 127.0.0.0/8
         (v >> 24) == 10 ||                 // 10.0.0.0/8
         (v >> 20) == (172u << 4 | 1) ||    // 172.16.0.0/12
         (v >> 16) == (192u << 8 | 168) ||  // 192.168.0.0/16
         (v >> 16) == (169u << 8 | 254);    // 169.254.0.0/16
}

void Add(std::vector<asio::ip::address>& out, const sockaddr* sa) {
  // getifaddrs may list an interface without an address.
  if (!sa) return;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    asio::ip::address_v4 a(b);
    if (!a.is_loopback() && !a.is_unspecified()) out.push_back(a);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    asio::ip::address_v6 a(b);
    // A link-local address is ambiguous without its interface.
    if (a.is_link_local()) a.scope_id(in6->sin6_scope_id);
    if (!a.is_loopback() && !a.is_unspecified()) out.push_back(a);
  }
}

}  // namespace

bool IsLocalNetworkPeer(const asio::ip::address& address) {
  if (address.is_v4()) return IsLocalV4(address.to_v4());
  const asio::ip::address_v6 a = address.to_v6();
  // Must come before the loopback test, which is false for ::ffff:127.0.0.1.
  if (a.is_v4_mapped()) return IsLocalV4(asio::ip::make_address_v4(asio::ip::v4_mapped, a));
  if (a.is_loopback()) return true;
  const auto b = a.to_bytes();
  return (b[0] & 0xFE) == 0xFC ||                  // fc00::/7
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);  // fe80::/10
}

bool PeerAllowed(const asio::ip::address& address, bool shared) {
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped() &&
      asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback())
    return true;
  // With sharing off, only the loopback cases above are served.
  return shared && IsLocalNetworkPeer(address);
}

std::vector<asio::ip::address> MachineAddresses(bool everyInterface) {
  std::vector<asio::ip::address> out;
#ifdef _WIN32
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the size it needs into `size`, and the next try uses it. The list
  // can grow in between, hence more than one retry.
  for (int tries = 0; tries < 3 && result == ERROR_BUFFER_OVERFLOW; ++tries) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
    if (!everyInterface && (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK))
      continue;
    for (auto* u = adapter->FirstUnicastAddress; u; u = u->Next) Add(out, u->Address.lpSockaddr);
  }
#else
  ifaddrs* list = nullptr;
  // A failure gives an empty list, which callers cannot tell from a machine without addresses.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!everyInterface && (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))) continue;
    Add(out, i->ifa_addr);
  }
  // Add has copied the addresses, so nothing in `out` points into the list.
  freeifaddrs(list);
#endif
  return out;
}

}  // namespace polipo
