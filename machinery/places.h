// Where the program finds the computer's files: `Places()` is this computer, and a test points
// only the members it needs at files of its own. An empty path in the frame's members: not used.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/paths.h"
#include "machinery/connections.h"
#include "machinery/epoptes.h"

namespace zorvan {

struct Places {
  std::string astraMarker = paths::kAstraVersion;
  std::string serverProof = epoptes::kServerProof;
  std::string clientProof = epoptes::kClientProof;
  // dpkg's status file, its journal beside it; the frame looks there for unfinished work.
  std::string dpkgStatus = paths::kDpkgStatus;
  std::string extendedStates = paths::kAptExtendedStates;
  std::string certificate = epoptes::kCertificate;
  std::string users = paths::kUsers;
  std::string ip = paths::kIp;
  std::vector<std::string> tcpTables = {paths::kTcpTable, paths::kTcp6Table};
  std::string daemonSocket = epoptes::kDaemonSocket;
  std::function<std::optional<std::vector<TcpFlow>>(unsigned)> flows = TcpFlows;
  std::string proc = paths::kProc;
  // The operation's: the notifier shown while it runs (none: no display), its lock, its log, and
  // what finishes dpkg's unfinished work.
  std::string notifier;
  std::string lock = paths::kLock;
  std::string log = paths::kLog;
  std::string dpkg = "dpkg";
};

}  // namespace zorvan
