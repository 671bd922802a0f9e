// The SOCKS5 client side (RFC 1928) as the proxy uses it: no authentication,
// CONNECT only. Host names go to the SOCKS server as names (address type 3), so
// the proxy itself never looks a name up and no lookup leaks past the tunnel.
// Pure byte building and parsing; the session does the I/O.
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

// Bytes of the reply still to read after its first five bytes (VER REP RSV ATYP
// and the first address byte), or -1 for an unknown address type.
int SocksReplyRemainder(const uint8_t first5[5]);

// Words for a reply code, as RFC 1928 names them.
std::string SocksReplyText(uint8_t code);

}  // namespace polipo
