// /proc/net/tcp prints each address as the hexadecimal of its 32-bit words as they lie in memory
// (tcp6: four such words), so a word read back into memory as a host integer restores the bytes
// on either byte order.
#include "machinery/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

#include "files/fd_io.h"
#include "files/paths.h"

namespace zorvan {
namespace {

// The tables print the state in hexadecimal, so "0A" becomes 10 through Word. kEstablished also
// serves as a bit position in the state mask DumpFlows sends.
constexpr unsigned kEstablished = 1;
constexpr unsigned kListen = 10;

std::optional<uint32_t> Word(const std::string& hex) {
  // Eight digits are the most 32 bits hold, so the shift below cannot push a digit out.
  if (hex.empty() || hex.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : hex) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// "ADDRESS:PORT" of a table line: the address bytes (4 or 16) and the port.
bool Endpoint(const std::string& text, std::vector<unsigned char>& bytes, unsigned& port) {
  const size_t colon = text.find(':');
  // One word is 8 digits (IPv4), four are 32 (IPv6); any other length is refused, so the loop
  // takes whole words only.
  if (colon == std::string::npos || (colon != 8 && colon != 32)) return false;
  bytes.clear();
  for (size_t at = 0; at < colon; at += 8) {
    const std::optional<uint32_t> word = Word(text.substr(at, 8));
    if (!word) return false;
    unsigned char raw[4];
    // Copied as memory, not by shifts: on a little-endian computer "0B0200C0" is the number
    // 0x0B0200C0, whose bytes lie as C0 00 02 0B, that is 192.0.2.11.
    std::memcpy(raw, &*word, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  const std::string portText = text.substr(colon + 1);
  // Four digits keep the port within 65535. It is printed as a plain number, so it needs no byte
  // restoring: "0315" is 3 * 256 + 21 = 789.
  if (portText.size() > 4) return false;
  const std::optional<uint32_t> value = Word(portText);
  if (!value) return false;
  port = *value;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 peer of an IPv6 socket appears in the tcp6 table in mapped form. Cut to its last 4
  // bytes, it compares equal to the same peer from any other source here.
  if (bytes.size() == 16 && std::equal(kMapped, kMapped + 12, bytes.begin())) bytes.erase(bytes.begin(), bytes.begin() + 12);
  return true;
}

// "HEX:HEX" (tx_queue:rx_queue, tr:tm->when): the first number.
std::optional<uint32_t> FirstOfPair(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Word(text.substr(0, colon));
}

// IPv4 first, then by bytes: 192.0.2.2 before 192.0.2.10.
std::vector<std::string> Sorted(std::vector<std::vector<unsigned char>> peers) {
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  // unique drops only neighbours that are equal, so it relies on the sort above.
  peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
  std::vector<std::string> addresses;
  for (const auto& peer : peers) addresses.push_back(AddressText(peer));
  return addresses;
}

// The reverse of AddressText, for the daemon's textual handles: numeric addresses only, no name
// lookup, and a mapped address shortened as Endpoint does, so that Sorted sees one form.
std::optional<std::vector<unsigned char>> Bytes(const std::string& address) {
  unsigned char raw[16];
  if (inet_pton(AF_INET, address.c_str(), raw) == 1) return std::vector<unsigned char>(raw, raw + 4);
  if (inet_pton(AF_INET6, address.c_str(), raw) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, raw)) return std::vector<unsigned char>(raw + 12, raw + 16);
    return std::vector<unsigned char>(raw, raw + 16);
  }
  return std::nullopt;
}

// AMP, as Twisted speaks it: a box is pairs of (2-byte length, key, 2-byte length, value) ended
// by an empty key.
std::string Box(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto put = [&out](const std::string& s) {
    // The length goes high byte first: "_ask" becomes 00 04 and its four letters. Two bytes hold
    // at most 65535, so longer strings must not be passed in.
    out += static_cast<char>((s.size() >> 8) & 0xff);
    out += static_cast<char>(s.size() & 0xff);
    out += s;
  };
  for (const auto& [key, value] : pairs) {
    put(key);
    put(value);
  }
  return out + std::string(2, '\0');
}

long long NowMs() {
  struct timespec ts {};
  // The monotonic clock does not jump when the date is set, so a deadline counted from it keeps
  // its length.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string AddressText(const std::vector<unsigned char>& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (bytes.size() != 4 && bytes.size() != 16) return {};
  inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

std::vector<TcpSocket> ReadTcpTables(const std::vector<std::string>& tablePaths) {
  std::vector<TcpSocket> sockets;
  for (const std::string& path : tablePaths) {
    io::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    // An unreadable table is passed over and the others still count, for example tcp alone where
    // there is no tcp6.
    if (!fd.valid() || !io::ReadAll(fd.get(), text)) continue;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      // sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode; a line cut
      // after its state counts with nothing unacknowledged.
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues = "0:0", timer = "0:0", retransmits = "0", uid = "0", timeout,
                                              inode = "0";
      if (!(fields >> slot >> local >> remote >> state)) continue;
      // Once the line runs out, the remaining extractions leave their strings untouched, so the
      // defaults above stand; the empty timeout converts to 0 below.
      fields >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      TcpSocket s;
      const std::optional<uint32_t> st = Word(state), unacked = FirstOfPair(queues), tr = FirstOfPair(timer),
                                    re = Word(retransmits);
      if (!Endpoint(local, s.local, s.localPort) || !Endpoint(remote, s.remote, s.remotePort) || !st || !unacked || !tr ||
          !re) {
        continue;
      }
      s.state = *st;
      s.unacked = *unacked;
      s.timer = *tr;
      s.retransmits = *re;
      // The timeout, uid and inode columns are decimal, unlike the hexadecimal ones that go
      // through Word.
      s.probes = static_cast<unsigned>(std::strtoul(timeout.c_str(), nullptr, 10));
      s.uid = static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
      s.inode = std::strtoul(inode.c_str(), nullptr, 10);
      sockets.push_back(std::move(s));
    }
  }
  return sockets;
}

std::vector<std::string> TcpTables() { return {paths::kTcpTable, paths::kTcp6Table}; }

bool PeerGone(const TcpSocket& s) {
  // With 52 bytes waiting, timer 1 and one retransmission mean gone; timer 4 needs two probes,
  // since a single one may still be awaiting its answer. With nothing waiting, the peer is never
  // called gone, whatever the timer.
  return s.unacked > 0 && ((s.timer == 1 && s.retransmits >= 1) || (s.timer == 4 && s.probes >= 2));
}

std::vector<std::string> ConnectedPeersAt(const std::vector<std::string>& tablePaths, unsigned port) {
  std::vector<std::vector<unsigned char>> peers;
  for (const TcpSocket& s : ReadTcpTables(tablePaths)) {
    if (s.state == kEstablished && s.localPort == port && !PeerGone(s)) peers.push_back(s.remote);
  }
  return Sorted(std::move(peers));
}

std::vector<std::string> ConnectedPeers(unsigned port) { return ConnectedPeersAt(TcpTables(), port); }

bool ListeningAt(const std::vector<std::string>& tablePaths, unsigned port) {
  for (const TcpSocket& s : ReadTcpTables(tablePaths)) {
    if (s.state == kListen && s.localPort == port) return true;
  }
  return false;
}

// Sends one request and reads boxes until the one that answers it, an error box, the end of the
// stream or the deadline. An empty list means the daemon answered and named no clients; nullopt
// means it gave no usable answer.
std::optional<std::vector<std::string>> DaemonClients(const std::string& socketPath, int waitMs) {
  sockaddr_un to {};
  to.sun_family = AF_UNIX;
  // The path must leave room for the closing zero byte, which the zeroed structure already
  // supplies.
  if (socketPath.size() >= sizeof to.sun_path) return std::nullopt;
  std::memcpy(to.sun_path, socketPath.c_str(), socketPath.size());
  io::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() || connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  const std::string ask = Box({{"_ask", "1"}, {"_command", "EnumerateClients"}});
  // MSG_NOSIGNAL turns a daemon that has hung up into an error here instead of a SIGPIPE that
  // would end the program. A partial send counts as failure too.
  if (send(fd.get(), ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) return std::nullopt;

  const long long deadline = NowMs() + waitMs;
  std::string buffer;
  size_t at = 0;
  std::map<std::string, std::string> box;
  // The daemon also tells of clients coming and going: boxes of its own, passed over.
  while (true) {
    // One key or value: 2-byte length and the bytes; a box ends at an empty key.
    while (buffer.size() - at >= 2) {
      // Without the casts a byte of 0x80 or more would be negative where char is signed, and spoil
      // the length.
      const size_t keyLength = static_cast<unsigned char>(buffer[at]) << 8 | static_cast<unsigned char>(buffer[at + 1]);
      if (keyLength == 0) {
        at += 2;
        const auto answer = box.find("_answer");
        // "1" is the tag sent as "_ask"; the answer carries it back, which tells it from the
        // daemon's own boxes.
        if (answer != box.end() && answer->second == "1") {
          std::vector<std::vector<unsigned char>> peers;
          const std::string& list = box["handles"];
          for (size_t i = 0; i + 2 <= list.size();) {
            const size_t n = static_cast<unsigned char>(list[i]) << 8 | static_cast<unsigned char>(list[i + 1]);
            const std::string handle = list.substr(i + 2, n);
            i += 2 + n;
            // "192.0.2.11:40312": the address and the client's port.
            if (const auto bytes = Bytes(handle.substr(0, handle.rfind(':')))) peers.push_back(*bytes);
          }
          return Sorted(std::move(peers));
        }
        if (box.count("_error")) return std::nullopt;
        // Keys of a box passed over must not linger, or they would mix with those of the next one.
        box.clear();
        continue;
      }
      // Besides the key, the two bytes of the value's length must have arrived before they are
      // read below.
      if (buffer.size() - at < 2 + keyLength + 2) break;
      const size_t valueAt = at + 2 + keyLength;
      const size_t valueLength =
          static_cast<unsigned char>(buffer[valueAt]) << 8 | static_cast<unsigned char>(buffer[valueAt + 1]);
      if (buffer.size() - valueAt < 2 + valueLength) break;
      box[buffer.substr(at + 2, keyLength)] = buffer.substr(valueAt + 2, valueLength);
      at = valueAt + 2 + valueLength;
    }
    // Counted from one deadline for the whole exchange, so a stream of unrelated boxes cannot
    // prolong the wait.
    const long long left = deadline - NowMs();
    if (left <= 0) return std::nullopt;
    struct pollfd p {fd.get(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

namespace {

// The bytes of an address of inet_diag (4 or 16, an IPv4-mapped one as its 4), as TcpSocket holds them.
std::vector<unsigned char> DiagBytes(int family, const __be32* words) {
  // These words are in network order, so their bytes are already in address order, and no
  // conversion is needed.
  const auto* raw = reinterpret_cast<const unsigned char*>(words);
  if (family == AF_INET) return std::vector<unsigned char>(raw, raw + 4);
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, raw)) return std::vector<unsigned char>(raw + 12, raw + 16);
  return std::vector<unsigned char>(raw, raw + 16);
}

// One family's established TCP sockets on `port`; false where the kernel did not answer whole.
bool DumpFlows(int family, unsigned port, std::vector<TcpFlow>& flows) {
  io::Fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask {};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<__u8>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // A mask with one bit per state: 1 << 1 = 2 asks for established sockets alone.
  ask.request.idiag_states = 1u << kEstablished;
  // Extensions are numbered from 1 and their bits from 0, hence the minus one. This asks the
  // kernel to attach tcp_info to each socket.
  ask.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return false;
  }
  alignas(nlmsghdr) char buffer[32768];
  // A dump may span several datagrams; only NLMSG_DONE proves it whole. A receive error or an
  // error message returns false, though `flows` may already have gained entries.
  while (true) {
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The request names no port, so the kernel sends sockets of all ports and the choice is made
      // here; its ports are in network order.
      if (ntohs(m->id.idiag_sport) != port) continue;
      TcpFlow flow;
      flow.local = DiagBytes(m->idiag_family, m->id.idiag_src);
      flow.remote = DiagBytes(m->idiag_family, m->id.idiag_dst);
      flow.localPort = port;
      flow.remotePort = ntohs(m->id.idiag_dport);
      bool counted = false;
      int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      for (rtattr* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(m) + 1); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
        if (a->rta_type != INET_DIAG_INFO) continue;
        // Kernels older than the counts send a shorter tcp_info: those sockets are not counted.
        tcp_info info {};
        // A newer kernel may send a longer tcp_info than this build knows; only the part that fits
        // is copied.
        const size_t size = std::min(static_cast<size_t>(RTA_PAYLOAD(a)), sizeof info);
        // tcpi_bytes_received lies after the other two fields read below, so a payload reaching
        // its end holds all three.
        if (size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) continue;
        std::memcpy(&info, RTA_DATA(a), size);
        flow.bytesReceived = info.tcpi_bytes_received;
        flow.bytesAcked = info.tcpi_bytes_acked;
        flow.lastReceivedMs = info.tcpi_last_data_recv;
        counted = true;
      }
      if (counted) flows.push_back(std::move(flow));
    }
  }
}

}  // namespace

std::optional<std::vector<TcpFlow>> TcpFlows(unsigned port) {
  std::vector<TcpFlow> flows;
  for (const int family : {AF_INET, AF_INET6}) {
    // Both families must answer: with half the list, real connections of the other family would
    // look as if they had carried nothing.
    if (!DumpFlows(family, port, flows)) return std::nullopt;
  }
  return flows;
}

bool CarriesProtocol(const TcpFlow& f) {
  // The quiet limit is inclusive: data last received 25000 ms ago still passes, 25001 ms does not.
  return f.bytesReceived > 0 && f.bytesAcked > 0 && f.lastReceivedMs <= kPupilQuietMs;
}

Pupils ConnectedPupils(const std::string& daemonSocket, const std::vector<std::string>& tablePaths, unsigned port) {
  if (std::optional<std::vector<std::string>> listed = DaemonClients(daemonSocket)) {
    Pupils pupils;
    pupils.addresses = std::move(*listed);
    pupils.fromDaemon = true;
    return pupils;
  }
  // The daemon has just failed to answer, so the empty path keeps the overload from asking and
  // waiting for it again. The kernel is asked only at this point.
  return ConnectedPupils("", tablePaths, port, TcpFlows(port));
}

Pupils ConnectedPupils(const std::string& daemonSocket, const std::vector<std::string>& tablePaths, unsigned port,
                       const std::optional<std::vector<TcpFlow>>& flows) {
  Pupils pupils;
  if (std::optional<std::vector<std::string>> listed = daemonSocket.empty() ? std::nullopt : DaemonClients(daemonSocket)) {
    pupils.addresses = std::move(*listed);
    pupils.fromDaemon = true;
    return pupils;
  }
  // Without the daemon: a connection counts only with the kernel's word that it carried data.
  if (!flows) {
    // Tells "cannot know" from "no pupils": the address list is empty in both cases.
    pupils.known = false;
    return pupils;
  }
  std::vector<std::vector<unsigned char>> peers;
  for (const TcpSocket& s : ReadTcpTables(tablePaths)) {
    if (s.state != kEstablished || s.localPort != port || PeerGone(s)) continue;
    for (const TcpFlow& f : *flows) {
      // The table row tells whether the peer is gone, the flow whether data passed; both ends'
      // addresses and ports must agree to join them. The remote address alone would let a pupil's
      // working connection vouch for an idle one from the same computer. The two are read at
      // different moments, so a connection found in just one is left out.
      if (f.remote == s.remote && f.remotePort == s.remotePort && f.local == s.local && f.localPort == s.localPort &&
          CarriesProtocol(f)) {
        peers.push_back(s.remote);
        break;
      }
    }
  }
  // A computer with several counted connections is listed once, as Sorted removes repeats.
  pupils.addresses = Sorted(std::move(peers));
  return pupils;
}

}  // namespace zorvan
