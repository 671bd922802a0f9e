// The SOCKS5 client side (RFC 1928) as the proxy uses it: no authentication,
// CONNECT only. Host names go to the SOCKS server as names (address type 3), so
// the proxy itself never looks a name up and no lookup leaks past the tunnel.
// Pure byte building and parsing here; socks_connect.h does the I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace polipo {

// Method selection: version 5, one method, "no authentication".
std::vector<uint8_t> SocksGreeting();

// CONNECT request for a host (name, IPv4 or IPv6 literal) and port; empty if the
// name is longer than 255 bytes.
std::vector<uint8_t> SocksConnectRequest(const std::string& host, uint16_t port);

// Reading the reply to CONNECT (VER REP RSV ATYP ADDR PORT) from the bytes
// received so far: Incomplete with `need` set to the whole reply's length as
// far as it is known yet (read that many, then ask again), Complete with the
// reply code in `code` (0 is success), or Malformed.
enum class SocksReply { Incomplete, Complete, Malformed };
SocksReply ParseSocksReply(const uint8_t* data, size_t size, size_t& need, uint8_t& code);

// Words for a reply code, as RFC 1928 names them.
std::string SocksReplyText(uint8_t code);

}  // namespace polipo
