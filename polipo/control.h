// The lines of the channel from the program that started the proxy
// (Pelmar; "-p CHANNEL", a pipe only that program can write to) beside the
// routing modes: sharing with the local network.
//
//   lan on     also listen on the machine's network addresses and serve
//              peers of the local network's ranges (see lan.h)
//   lan off    loopback only again; peers of the local network are closed
//   parents HOST:PORT[,HOST:PORT...]
//              the SOCKS parents for new connections through the tunnel,
//              one per SSH connection, the first the client's 10060
//              (loopback addresses only; see parents.h)
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace polipo {

struct ControlCommand {
  enum class Kind { Unknown, Lan, Parents, BadParents };
  Kind kind = Kind::Unknown;
  bool on = false;
  std::vector<HostPort> parents;  // Parents
  std::string why;                // BadParents
};

// Reads one line (without its line end; a trailing '\r' is dropped).
ControlCommand ParseControlLine(const std::string& line);

}  // namespace polipo
