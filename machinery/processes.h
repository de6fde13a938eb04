// Root's epoptes-client as /proc shows it: the script while it waits for its server's name, then
// socat (the script execs it), which holds the connection, and the shell it runs for the daemon
// (named epoptes-client). The user sessions' copies run under their own accounts and are not it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zorvan {

struct ClientProcess {
  pid_t pid = 0;
  std::string what;  // "socat" or "epoptes-client"
  // The inodes of its sockets, where its descriptors can be read (root may; others may not).
  std::vector<unsigned long> sockets;
  bool descriptorsRead = false;
};

// Root's epoptes-client processes under the proc folder `procRoot` ("/proc").
std::vector<ClientProcess> RootClientProcessesAt(const std::string& procRoot);
std::vector<ClientProcess> RootClientProcesses();

}  // namespace zorvan
