// The lines of the channel from the program that started the proxy
// (Pelmar; "-p CHANNEL", a pipe only that program can write to) beside the
// routing modes and the rules file's path:
//
//   lan on              also listen on the machine's network addresses and
//                       serve peers of the local network's ranges (lan.h)
//   lan off             loopback only again; peers of the local network are
//                       closed
//   block on            the tunnel is down and the user would rather have
//                       nothing than the open network: every request routed
//                       through the tunnel is answered at once with a page
//                       that says so (those routed direct go on)
//   block off           requests through the tunnel go to it again
//   parents HOST:PORT[,HOST:PORT...]
//                       the SOCKS parents for new connections through the
//                       tunnel, one per SSH connection, the first the
//                       client's 10060 (loopback addresses only; parents.h)
//   table domestic PATH load the domestic domain table from PATH (UTF-8) in
//   table cn PATH       place of the one in use, or the CN address table;
//                       a table that does not load changes nothing. Answer:
//                         table KIND ok DATE ENTRIES
//                         table KIND failed REASON
//   route ID HOST       why HOST (a name or address, UTF-8) takes its route
//                       in the current mode; ID is a number of at most nine
//                       digits that the answer repeats:
//                         route ID invalid
//                         route ID ROUTE MODE HOST KIND [DETAIL...]
//                       ROUTE direct or tunnel, HOST in the form the router
//                       compares; KIND and what follows it:
//                         rule LINE RULE     the user's rule on that line
//                         domestic ENTRY DATE, cn RANGE DATE
//                                            the table's entry or range and
//                                            the table's date
//                         abroad DATE        in no table (the date of the one
//                                            looked in); global, plain, local
//                                            (the mode; a name without a dot;
//                                            a private address)
// The answers go on the report pipe ("-t", traffic_report.h); without one
// there is no answer.
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace polipo {

struct ControlCommand {
  enum class Kind { Unknown, Lan, Block, Parents, BadParents, Table, Route };
  Kind kind = Kind::Unknown;
  bool on = false;                // Lan, Block
  std::vector<HostPort> parents;  // Parents
  std::string why;                // BadParents
  std::string table;              // Table: "domestic" or "cn"
  std::string path;               // Table
  std::string id;                 // Route
  std::string host;               // Route
};

// Reads one line (without its line end; a trailing '\r' is dropped).
ControlCommand ParseControlLine(const std::string& line);

class RoutingState;

// Carries out a Table command (the table replaced when the new one loads)
// and returns the answer; `note` is the line for the log.
std::string LoadTableCommand(const ControlCommand& command, RoutingState& routing, std::string& note);
// The answer to a Route command.
std::string RouteAnswer(const ControlCommand& command, const RoutingState& routing);

}  // namespace polipo
