/*
 * Turns an armoured public key into binary packets and a binary key into a fingerprint that can be
 * compared and shown. The fingerprint comes from parsing the first packet's header, rebuilding the
 * bytes to hash and passing them to sha1sum. Failure travels as an empty string: a broken armour
 * block gives an empty key, which gives an empty fingerprint, which is shown as a word instead of
 * digits.
 */
#include "machinery/room_key.h"

#include <fcntl.h>

#include <cctype>

#include "files/fd_io.h"
#include "machinery/certificate.h"
#include "machinery/run.h"

namespace zorvan {
namespace {

constexpr std::string_view kBegin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr std::string_view kEnd = "-----END PGP PUBLIC KEY BLOCK-----";

// Dropping a trailing CR lets CRLF text match the markers and the empty line; leading blanks stay,
// so an indented marker does not match.
std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> ArmouredKey(std::string_view text) {
  size_t at = 0;
  bool inside = false, body = false;
  std::string base64;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trimmed(text.substr(at, end - at));
    at = end + 1;
    if (!inside) {
      inside = line == kBegin;
      continue;
    }
    if (line == kEnd) {
      const std::optional<std::string> key = DecodeBase64(base64);
      return key ? *key : std::string();
    }
    if (!body) {
      // Armour headers ("Comment: ...") end at the first empty line.
      body = line.empty();
      continue;
    }
    if (!line.empty() && line[0] == '=') continue;  // the CRC-24 line
    base64 += line;
  }
  // The text ended without the end marker: a block that was begun is broken, otherwise there was
  // none.
  return inside ? std::optional<std::string>(std::string()) : std::nullopt;
}

std::string KeyFingerprint(std::string_view key) {
  if (key.empty()) return {};
  const unsigned first = static_cast<unsigned char>(key[0]);
  if (!(first & 0x80)) return {};
  size_t header = 0, length = 0;
  unsigned tag = 0;
  if (first & 0x40) {  // new format
    tag = first & 0x3f;
    if (key.size() < 2) return {};
    const unsigned o1 = static_cast<unsigned char>(key[1]);
    if (o1 < 192) {
      length = o1, header = 2;
    } else if (o1 < 224 && key.size() >= 3) {
      // Two-octet lengths cover 192 to 8383: octets 193 and 13 give 256 + 13 + 192 = 461.
      length = ((o1 - 192) << 8) + static_cast<unsigned char>(key[2]) + 192, header = 3;
    } else if (o1 == 255 && key.size() >= 6) {
      for (int i = 2; i < 6; ++i) length = (length << 8) | static_cast<unsigned char>(key[i]);
      header = 6;
    } else {
      return {};
    }
  } else {  // old format
    // For 0x99 the tag is 6 and the type 1, so two length octets follow and the body starts at
    // offset 3.
    tag = (first >> 2) & 0x0f;
    const unsigned type = first & 3;
    if (type == 3) return {};
    const size_t octets = type == 0 ? 1 : type == 1 ? 2 : 4;
    if (key.size() < 1 + octets) return {};
    for (size_t i = 1; i <= octets; ++i) length = (length << 8) | static_cast<unsigned char>(key[i]);
    header = 1 + octets;
  }
  // Each branch above checked that the header fits, so the subtraction cannot wrap, and a length
  // of at least 1 makes key[header] readable. The upper limit is what the two length octets hashed
  // below can hold.
  if (tag != 6 || key.size() - header < length || length < 1 || length > 0xffff || key[header] != 4) return {};
  std::string hashed;
  // This prefix is the same whichever header format the packet used, so both encodings of a key
  // give one fingerprint.
  hashed += static_cast<char>(0x99);
  hashed += static_cast<char>((length >> 8) & 0xff);
  hashed += static_cast<char>(length & 0xff);
  hashed += key.substr(header, length);
  const std::optional<std::string> out = RunProgramForOutput("sha1sum", {}, hashed);
  if (!out || out->size() < 40) return {};
  std::string fingerprint;
  for (size_t i = 0; i < 40; ++i) {
    const char c = (*out)[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    fingerprint += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return fingerprint;
}

std::string ShownFingerprint(const std::string& fingerprint) {
  if (fingerprint.empty()) return "неизвестен";
  std::string shown;
  for (size_t i = 0; i < fingerprint.size(); i += 4) shown += (shown.empty() ? "" : " ") + fingerprint.substr(i, 4);
  return shown;
}

std::optional<std::string> ReadKeyFile(const std::string& path) {
  io::Fd fd(io::OpenRegular(path, O_RDONLY | O_CLOEXEC));
  std::string bytes;
  if (!fd.valid() || !io::ReadAll(fd.get(), bytes)) return std::nullopt;
  return bytes;
}

}  // namespace zorvan
