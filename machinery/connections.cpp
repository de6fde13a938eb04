// /proc/net/tcp prints each address as the hexadecimal of its 32-bit words as they lie in memory
// (tcp6: four such words), so a word read back into memory as a host integer restores the bytes
// on either byte order.
#include "machinery/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <utility>

#include "files/fd_io.h"
#include "files/paths.h"

namespace zorvan {
namespace {

constexpr const char* kEstablished = "01";

std::optional<uint32_t> Word(const std::string& hex) {
  if (hex.size() != 8) return std::nullopt;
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
  if (colon == std::string::npos || (colon != 8 && colon != 32)) return false;
  bytes.clear();
  for (size_t at = 0; at < colon; at += 8) {
    const std::optional<uint32_t> word = Word(text.substr(at, 8));
    if (!word) return false;
    unsigned char raw[4];
    std::memcpy(raw, &*word, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  const std::string portText = text.substr(colon + 1);
  if (portText.empty() || portText.size() > 4) return false;
  std::optional<uint32_t> value = Word(std::string(8 - portText.size(), '0') + portText);
  if (!value) return false;
  port = *value;
  return true;
}

}  // namespace

std::vector<std::string> ConnectedPeersAt(const std::vector<std::string>& tablePaths, unsigned port) {
  std::vector<std::vector<unsigned char>> peers;
  for (const std::string& path : tablePaths) {
    io::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd.valid() || !io::ReadAll(fd.get(), text)) continue;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state) || state != kEstablished) continue;
      std::vector<unsigned char> localBytes, remoteBytes;
      unsigned localPort = 0, remotePort = 0;
      if (!Endpoint(local, localBytes, localPort) || !Endpoint(remote, remoteBytes, remotePort)) continue;
      if (localPort != port) continue;
      static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (remoteBytes.size() == 16 && std::equal(kMapped, kMapped + 12, remoteBytes.begin())) {
        remoteBytes.erase(remoteBytes.begin(), remoteBytes.begin() + 12);
      }
      peers.push_back(std::move(remoteBytes));
    }
  }
  // IPv4 first, then by bytes: 192.0.2.2 before 192.0.2.10.
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
  std::vector<std::string> addresses;
  for (const auto& peer : peers) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(peer.size() == 4 ? AF_INET : AF_INET6, peer.data(), text, sizeof text);
    addresses.emplace_back(text);
  }
  return addresses;
}

std::vector<std::string> ConnectedPeers(unsigned port) {
  return ConnectedPeersAt({paths::kTcpTable, paths::kTcp6Table}, port);
}

}  // namespace zorvan
