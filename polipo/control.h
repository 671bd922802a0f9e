// The lines of the channel from the program that started the proxy
// (Pelmar; "-p CHANNEL", a pipe only that program can write to) beside the
// routing modes: sharing with the local network.
//
//   lan on     also listen on the machine's network addresses and serve
//              peers of the local network's ranges (see lan.h)
//   lan off    loopback only again; peers of the local network are closed
#pragma once

#include <string>

namespace polipo {

struct ControlCommand {
  enum class Kind { Unknown, Lan };
  Kind kind = Kind::Unknown;
  bool on = false;
};

// Reads one line (without its line end; a trailing '\r' is dropped).
ControlCommand ParseControlLine(const std::string& line);

}  // namespace polipo
