// lan_addresses.cpp: see lan_addresses.h.
#include "lan_addresses.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

// Walks the system's adapter list and returns, as dotted text, the IPv4 addresses that pass a test
// on their leading bits; a failed query and a machine with no match both give an empty list.
bool IsLanAddressV4(uint32_t v)
{
    // Each shift keeps just the prefix bits: 172u << 4 | 1 is 0xAC1, so 172.16 to 172.31 match and
    // 172.32 (0xAC2) does not.
    return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) ||
           (v >> 16) == (169u << 8 | 254);
}

std::vector<std::wstring> LanAddresses()
{
    std::vector<std::wstring> out;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // On overflow the call stores the needed size in size, so the next pass allocates enough; the
    // list can grow in between, hence several tries.
    for (int tries = 0; tries < 3 && result == ERROR_BUFFER_OVERFLOW; ++tries) {
        buffer.resize(size);
        result =
            GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                 nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR)
        return out;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        for (auto* u = adapter->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa || sa->sa_family != AF_INET)
                continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
            // The range test shifts from the top byte, so it needs host order.
            uint32_t v = ntohl(in->sin_addr.s_addr);
            if (!IsLanAddressV4(v))
                continue;
            wchar_t text[16];
            swprintf(text, 16, L"%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
            out.push_back(text);
        }
    }
    return out;
}
