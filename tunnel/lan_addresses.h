// lan_addresses.h: the addresses another device of the local network can
// reach this machine at: the IPv4 addresses of interfaces that are up, in
// the private and link-local ranges (10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, 169.254.0.0/16), in the system's order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True for an IPv4 address (host order) in the ranges above.
bool IsLanAddressV4(uint32_t address);

std::vector<std::wstring> LanAddresses();
