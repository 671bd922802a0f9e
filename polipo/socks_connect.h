// The SOCKS5 handshake as one asynchronous step: greet the parent (on a
// socket already connected to it), ask it to CONNECT to the target, read its
// reply. The bytes come from
// socks.h; this file does the I/O. Time limits are the caller's: it closes the
// socket when its deadline passes, which ends the step with an error; the
// socket object is not used for another connection before `done` has run.
#pragma once

#include <functional>
#include <string>

#include "asio/ip/tcp.hpp"
#include "http.h"

namespace polipo {

// Called once, on the socket's executor: status 0 when the tunnel to the
// target stands (the socket then carries the target's bytes), else the status
// to answer the client with (502, or 400 for a name SOCKS cannot carry) and a
// one-line reason. `parentFault`: the parent itself failed (it closed or
// gave no valid reply before answering the request), so another parent
// may be tried; false when it answered that the target cannot be reached.
using SocksDone = std::function<void(int status, bool parentFault, const std::string& reason)>;

void SocksHandshake(asio::ip::tcp::socket& socket, const Target& target, SocksDone done);

// "host:port", with brackets around an IPv6 literal.
std::string Describe(const Target& target);
std::string Describe(const asio::ip::tcp::endpoint& endpoint);

}  // namespace polipo
