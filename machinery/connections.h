// Which computers hold a TCP connection to this one: the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6), read as text, and its counts of each connection's data
// (sock_diag), no tool started; and the teacher's daemon's own list of its pupils, asked over its
// socket as the Epoptes window asks it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvan {

// One line of a socket table.
struct TcpSocket {
  std::vector<unsigned char> local, remote;  // 4 or 16 bytes; an IPv4-mapped address as its 4
  unsigned localPort = 0, remotePort = 0;
  unsigned state = 0;       // 1 established, 10 listening (the kernel's TCP_ESTABLISHED, TCP_LISTEN)
  unsigned long unacked = 0;  // tx_queue: bytes sent and not yet acknowledged
  unsigned timer = 0;       // 1 retransmit, 2 keepalive, 4 zero-window probe
  unsigned retransmits = 0; // retransmissions of the unacknowledged data so far
  unsigned probes = 0;      // zero-window probes unanswered so far (the table's "timeout")
  uid_t uid = 0;
  unsigned long inode = 0;
};

// Every socket of the tables at `tablePaths`; a table that cannot be read holds none.
std::vector<TcpSocket> ReadTcpTables(const std::vector<std::string>& tablePaths);
// The machine's own tables.
std::vector<std::string> TcpTables();

// The peer is gone: data waits for its acknowledgement and has been sent again without one. A
// peer that answers acknowledges within milliseconds and never lets the retransmit timer fire.
// The teacher's daemon pings every pupil every 10 s and drops it when 10 s pass without an
// answer; a gone peer's ping is retransmitted within a second, so this says "gone" at most one
// ping interval before the daemon does, and for as long after it as the connection stays.
// Data a firewall of this computer drops is never sent: it waits behind the probe timer, whose
// probes go unanswered (a peer that merely reads slowly answers each within milliseconds).
bool PeerGone(const TcpSocket& socket);

// Text of a socket address's bytes ("192.0.2.11").
std::string AddressText(const std::vector<unsigned char>& bytes);

// The remote addresses of the established connections whose local port is `port` and whose peer
// is not gone, each once, in address order (IPv4 before IPv6).
std::vector<std::string> ConnectedPeers(unsigned port);
// The same over the tables at the given paths, for tests.
std::vector<std::string> ConnectedPeersAt(const std::vector<std::string>& tablePaths, unsigned port);

// Whether a socket listens on `port` (any address).
bool ListeningAt(const std::vector<std::string>& tablePaths, unsigned port);

// What the kernel counts of an established connection's data: tcp_info over NETLINK_SOCK_DIAG,
// which any account may ask (as `ss -ti` does), the sockets of every account included.
struct TcpFlow {
  std::vector<unsigned char> local, remote;  // as TcpSocket holds them
  unsigned localPort = 0, remotePort = 0;
  unsigned long long bytesReceived = 0;  // the peer's data
  unsigned long long bytesAcked = 0;     // ours, acknowledged by the peer
  unsigned lastReceivedMs = 0;           // since the peer's last data
};
// The established connections whose local port is `port`; none (nullopt) where the kernel does
// not answer.
std::optional<std::vector<TcpFlow>> TcpFlows(unsigned port);

// Longer than the daemon keeps a pupil that sends nothing: it pings every 10 s and drops a pupil
// whose answer has not come 10 s later.
inline constexpr unsigned kPupilQuietMs = 25000;
// The connection carried the protocol: the TLS handshake, the daemon's startup commands and its
// pings mean the peer sent data, acknowledged the daemon's, and sent again within kPupilQuietMs.
// A connection merely held open (an account's `nc SERVER 789`) never did.
bool CarriesProtocol(const TcpFlow& flow);

// The teacher's daemon's own list: the addresses of the clients it holds now, each once, in
// address order; none (nullopt) when its socket cannot be opened by this caller (its folder is
// open only to root and the group epoptes), is not there, or does not answer within `waitMs`.
std::optional<std::vector<std::string>> DaemonClients(const std::string& socketPath, int waitMs = 2000);

// The pupils the teacher's console shows: the daemon's list where the caller may ask for it, else
// the connections to `port` whose peer is not gone and that carried the protocol; unknown where
// neither the daemon nor the kernel's counts can be had.
struct Pupils {
  std::vector<std::string> addresses;
  bool fromDaemon = false;
  bool known = true;
};
Pupils ConnectedPupils(const std::string& daemonSocket, const std::vector<std::string>& tablePaths, unsigned port);
// The same with the counts given, for tests.
Pupils ConnectedPupils(const std::string& daemonSocket, const std::vector<std::string>& tablePaths, unsigned port,
                       const std::optional<std::vector<TcpFlow>>& flows);

}  // namespace zorvan
