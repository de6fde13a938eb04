// The room's key as a pupil holds it in /etc/apt/keyrings: the OpenPGP public key the teacher's
// computer signs its repository with, pinned as the teacher's certificate is. Two keys are the
// same when their v4 fingerprints are (SHA-1 of the primary key packet, RFC 4880 12.2, from the
// sha1sum command, which every installation has); a key given by the role comes armoured beside
// the certificate, one fetched from the teacher as gpg --export wrote it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvan {

// The bytes of the first PGP PUBLIC KEY BLOCK in `text` (armour headers and checksum line left
// out); nullopt when there is none, std::string() when it is broken.
std::optional<std::string> ArmouredKey(std::string_view text);

// The fingerprint of the primary key of `key` (binary packets), 40 uppercase hex digits; empty
// when it does not start with a version 4 public key packet.
std::string KeyFingerprint(std::string_view key);

// The fingerprint split in groups of four, as gpg shows it.
std::string ShownFingerprint(const std::string& fingerprint);

// The key file's bytes, or nullopt where it cannot be read.
std::optional<std::string> ReadKeyFile(const std::string& path);

}  // namespace zorvan
