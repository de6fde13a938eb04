// What is installed on this computer and what the records say: the state the window shows at
// start-up, gathered without a window for the command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "machinery/places.h"

namespace zorvan::actions {

struct State {
  bool astra = false;
  bool serverInstalled = false;
  std::vector<std::string> accounts;   // the account list
  // The pupils the teacher's console shows now: the daemon's own list where the caller may ask
  // for it, else the connections to port 789 whose peer answers and that carried the protocol;
  // not known where neither can be had.
  std::vector<std::string> connected;
  bool connectedKnown = true;
  bool clientInstalled = false;        // package and certificate
  bool clientPackage = false;
  bool certificate = false;
  bool clientRunning = false;          // root's epoptes-client, looked for where the part is installed
  bool systemd = false;                // the client's service is systemd's to start
  std::optional<std::string> address;  // the recorded teacher's address, when there is one
};

// A record that the installed part needs and that cannot be read throws Failure, as the window's
// start-up would show it; a record of a part that is not installed reads as empty when it cannot
// be read. Connections are looked for only where the server part is installed.
State ReadState(const Places& places = Places());

}  // namespace zorvan::actions
