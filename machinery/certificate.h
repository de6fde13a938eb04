// The teacher's certificate as a pupil holds it in /etc/epoptes/server.crt. Two certificates are
// the same when their DER bytes are: the PEM armour decoded, whatever stands outside the BEGIN
// and END lines ignored, CR before LF tolerated. Decoded here (a few lines of base64, strict, so
// that "not a certificate" can be told); the SHA-256 fingerprint, wanted only for a message,
// comes from the openssl command, which both Epoptes packages depend on, so the program links no
// libcrypto (its soname differs between the Debian releases the package installs on).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

// The DER bytes of every CERTIFICATE block of `pem`, in order; nullopt when a block is broken
// (no END line, a body that is not base64, bytes that are not one DER SEQUENCE).
std::optional<std::vector<std::string>> PemCertificates(std::string_view pem);

// The one certificate `pem` holds; nullopt with `problem` (Russian) when it holds none, more
// than one, or a broken one.
std::optional<std::string> OnlyCertificate(std::string_view pem, std::string* problem);

// Whether the file at `path` holds exactly the certificate `der` and nothing else that counts:
// one CERTIFICATE block with those bytes. A missing or unreadable file does not.
bool HoldsCertificateAt(const std::string& path, const std::string& der);

// The certificate's validity (notBefore, notAfter) as seconds since the epoch, read from its DER
// bytes; nullopt when they are not an X.509 certificate with readable dates.
struct Validity {
  long long notBefore = 0;
  long long notAfter = 0;
};
std::optional<Validity> CertificateValidity(std::string_view der);

// RFC 4648 base64 with blanks between the characters; nullopt when it is not that.
std::optional<std::string> DecodeBase64(std::string_view text);

// The SHA-256 fingerprint of `der` as `openssl x509 -fingerprint -sha256` prints it
// (colon-separated uppercase hex), from that command; empty when it could not tell.
std::string Sha256Fingerprint(const std::string& der);

}  // namespace zorvan
