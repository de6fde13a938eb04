// What is installed on this computer and what the records say: the state the window shows at
// start-up, gathered without a window for the command line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/paths.h"
#include "machinery/connections.h"
#include "machinery/epoptes.h"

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
  std::optional<std::string> address;  // the recorded teacher's address, when there is one
};

// Where the state is read from; tests point it at files of their own.
struct Places {
  std::string astraMarker = paths::kAstraVersion;
  std::string serverProof = epoptes::kServerProof;
  std::string clientProof = epoptes::kClientProof;
  std::string dpkgStatus = paths::kDpkgStatus;
  std::string certificate = epoptes::kCertificate;
  std::string users = paths::kUsers;
  std::string ip = paths::kIp;
  std::vector<std::string> tcpTables = {paths::kTcpTable, paths::kTcp6Table};
  std::string daemonSocket = epoptes::kDaemonSocket;
  std::function<std::optional<std::vector<TcpFlow>>(unsigned)> flows = TcpFlows;
};

// A record that the installed part needs and that cannot be read throws Failure, as the window's
// start-up would show it; a record of a part that is not installed reads as empty when it cannot
// be read. Connections are looked for only where the server part is installed.
State ReadState(const Places& places = Places());

}  // namespace zorvan::actions
