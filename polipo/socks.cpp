// Building SOCKS5 requests and reading replies; see socks.h.
#include "socks.h"

#include "asio/ip/address.hpp"

namespace polipo {

// Turns a target into the bytes sent to a SOCKS server and judges the answer from whatever part of
// it has arrived, without touching a socket. Nothing is kept between calls: the caller holds the
// reply buffer, passes it from its first byte each time and uses `need` to decide how much more to
// read.
std::vector<uint8_t> SocksGreeting() { return {0x05, 0x01, 0x00}; }

std::vector<uint8_t> SocksConnectRequest(const std::string& host, uint16_t port) {
  std::vector<uint8_t> out = {0x05, 0x01, 0x00};
  asio::error_code ec;
  // With the error code overload a host that is no address literal is an ordinary outcome, not an
  // exception, and goes on to the name branch.
  auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_v4()) {
    out.push_back(0x01);
    auto b = addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (!ec && addr.is_v6()) {
    out.push_back(0x04);
    auto b = addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    if (host.empty() || host.size() > 255) return {};
    out.push_back(0x03);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  // High byte first: port 443 goes out as 0x01 0xBB.
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xff));
  return out;
}

SocksReply ParseSocksReply(const uint8_t* data, size_t size, size_t& need, uint8_t& code) {
  need = 5;  // through the first address byte, which may hold a name's length
  if (size >= 1 && data[0] != 0x05) return SocksReply::Malformed;
  if (size >= 3 && data[2] != 0x00) return SocksReply::Malformed;
  // From here on data[3] and data[4] can be read.
  if (size < need) return SocksReply::Incomplete;
  switch (data[3]) {
    case 0x01: need = 4 + 4 + 2; break;
    case 0x04: need = 4 + 16 + 2; break;
    case 0x03:
      if (data[4] == 0) return SocksReply::Malformed;
      // A name of 11 bytes gives 4 + 1 + 11 + 2 = 18; an IPv4 reply is 10 bytes and an IPv6 one
      // 22.
      need = 4 + 1 + data[4] + 2;
      break;
    default: return SocksReply::Malformed;
  }
  if (size < need) return SocksReply::Incomplete;
  code = data[1];
  return SocksReply::Complete;
}

std::string SocksReplyText(uint8_t code) {
  static const char* const kText[] = {"succeeded",
                                      "general SOCKS server failure",
                                      "connection not allowed by ruleset",
                                      "network unreachable",
                                      "host unreachable",
                                      "connection refused",
                                      "TTL expired",
                                      "command not supported",
                                      "address type not supported"};
  std::string text = code < 9 ? kText[code] : "unassigned reply code";
  return "SOCKS5 reply " + std::to_string(code) + " (" + text + ")";
}

}  // namespace polipo
