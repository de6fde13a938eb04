// Which computers hold a TCP connection to this one: the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6), read as text, no tool started.
#pragma once

#include <string>
#include <vector>

namespace zorvan {

// The remote addresses of the established connections whose local port is `port`, each once,
// in address order (IPv4 before IPv6); an IPv4-mapped IPv6 address counts as its IPv4 address.
// A table that cannot be read holds no connections.
std::vector<std::string> ConnectedPeers(unsigned port);
// The same over the tables at the given paths, for tests.
std::vector<std::string> ConnectedPeersAt(const std::vector<std::string>& tablePaths, unsigned port);

}  // namespace zorvan
