// The command lines of the starting program; see control.h.
#include "control.h"

#include "router.h"

namespace polipo {

// Turns one line of text from the channel into a ControlCommand and carries out the two kinds that
// need an answer. ParseControlLine looks at the form alone; a line that fits no form keeps the
// kind Unknown, and ReadModeChannel in main.cpp then tries it as a rules path or a mode.
// LoadTableCommand and RouteAnswer take the parsed command with the RoutingState and return one
// line, which main.cpp passes to Server::Reply.
ControlCommand ParseControlLine(const std::string& text) {
  std::string line = text;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  ControlCommand command;
  if (line == "lan on" || line == "lan off") {
    command.kind = ControlCommand::Kind::Lan;
    command.on = line == "lan on";
  } else if (line == "block on" || line == "block off") {
    command.kind = ControlCommand::Kind::Block;
    command.on = line == "block on";
  } else if (line.compare(0, 8, "parents ") == 0) {
    // A list that does not parse gets a kind of its own rather than Unknown, so that main.cpp can
    // log `why` and keep the parents in use.
    command.kind = ParseHostPortList(line.substr(8), command.parents, command.why) ? ControlCommand::Kind::Parents
                                                                                   : ControlCommand::Kind::BadParents;
  } else if (line.compare(0, 6, "table ") == 0) {
    size_t gap = line.find(' ', 6);
    std::string table = line.substr(6, gap == std::string::npos ? std::string::npos : gap - 6);
    // The path runs to the end of the line and may hold spaces: "table cn /a b" has its gap at 8,
    // so the table is "cn" and the path "/a b". An empty path leaves the kind Unknown.
    if ((table == "domestic" || table == "cn") && gap != std::string::npos && gap + 1 < line.size()) {
      command.kind = ControlCommand::Kind::Table;
      command.table = table;
      command.path = line.substr(gap + 1);
    }
  } else if (line.compare(0, 6, "route ") == 0) {
    size_t gap = line.find(' ', 6);
    std::string id = line.substr(6, gap == std::string::npos ? std::string::npos : gap - 6);
    if (!id.empty() && id.size() <= 9 && id.find_first_not_of("0123456789") == std::string::npos &&
        gap != std::string::npos) {
      command.kind = ControlCommand::Kind::Route;
      command.id = id;
      command.host = line.substr(gap + 1);
    }
  }
  return command;
}

std::string LoadTableCommand(const ControlCommand& command, RoutingState& routing, std::string& note) {
  std::string error, head = "table " + command.table + " ";
  if (command.table == "domestic") {
    std::shared_ptr<const DomainTable> t;
    if (LoadDomainTable(command.path, t, error)) {
      note = "routing: " + Describe(*t) + " from " + command.path;
      // Built before the move below, after which `t` may be null.
      std::string answer = head + "ok " + t->Date() + " " + std::to_string(t->Size());
      routing.SetDomestic(std::move(t));
      return answer;
    }
  } else {
    std::shared_ptr<const CnTable> t;
    if (LoadCnTable(command.path, t, error)) {
      note = "routing: " + Describe(*t) + " from " + command.path;
      // "-" stands for a missing date, so that the entry count stays the fifth word of the answer.
      std::string answer =
          head + "ok " + (t->date.empty() ? "-" : t->date) + " " + std::to_string(t->v4.size() + t->v6.size());
      routing.SetCn(std::move(t));
      return answer;
    }
  }
  // Reached only when loading failed, before anything was set in `routing`.
  note = "routing: " + error + "; the table in use stays";
  return head + "failed " + error;
}

std::string RouteAnswer(const ControlCommand& command, const RoutingState& routing) {
  std::string head = "route " + command.id + " ";
  HostKey host;
  if (command.host.size() > 1024 || !CanonicalHost(command.host, host)) return head + "invalid";
  RouteReason why;
  ProxyMode mode = routing.Mode();
  Route route = routing.Decide(host, &why);
  std::string form = host.kind == HostKey::Kind::Name ? host.name
                     : host.kind == HostKey::Kind::V4 ? AddressText(host.v4)
                                                      : AddressText(host.v6);
  std::string answer = head + RouteName(route) + " " + ModeName(mode) + " " + form + " " + ReasonName(why.kind);
  auto date = [&](const std::string& d) { return " " + (d.empty() ? std::string("-") : d); };
  // Names are dated by the domestic table, addresses by the CN one.
  std::string tableDate = host.kind == HostKey::Kind::Name ? routing.Domestic()->Date() : routing.Cn()->date;
  switch (why.kind) {
    case RouteReason::Kind::Rule: answer += " " + std::to_string(why.line) + " " + why.detail; break;
    case RouteReason::Kind::Domestic:
    case RouteReason::Kind::Cn: answer += " " + why.detail + date(tableDate); break;
    case RouteReason::Kind::Abroad: answer += date(tableDate); break;
    default: break;
  }
  return answer;
}

}  // namespace polipo
