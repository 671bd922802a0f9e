// The command lines of the starting program; see control.h.
#include "control.h"

namespace polipo {

ControlCommand ParseControlLine(const std::string& text) {
  std::string line = text;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  ControlCommand command;
  if (line == "lan on" || line == "lan off") {
    command.kind = ControlCommand::Kind::Lan;
    command.on = line == "lan on";
  } else if (line.compare(0, 8, "parents ") == 0) {
    command.kind = ParseHostPortList(line.substr(8), command.parents, command.why) ? ControlCommand::Kind::Parents
                                                                                   : ControlCommand::Kind::BadParents;
  }
  return command;
}

}  // namespace polipo
