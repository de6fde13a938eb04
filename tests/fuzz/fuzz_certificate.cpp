// libFuzzer target: the PEM reader on any bytes, as whatever answers at the teacher's address may
// send them. Every certificate it returns is one DER SEQUENCE, and armoured again (64 columns,
// LF) it reads back as the same bytes; OnlyCertificate agrees with it. The validity dates are read
// from any bytes too, the input itself taken as DER, and never end before they begin by more than
// the dates allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "machinery/certificate.h"

namespace {

std::string Armour(const std::string& der) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body;
  for (std::size_t i = 0; i < der.size(); i += 3) {
    const std::size_t n = der.size() - i < 3 ? der.size() - i : 3;
    unsigned bits = 0;
    for (std::size_t k = 0; k < 3; ++k) bits = (bits << 8) | (k < n ? static_cast<unsigned char>(der[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) body += k <= n ? kAlphabet[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto v = zorvan::CertificateValidity(text)) {
    // Years 0 to 9999 at most: within the seconds of 10000 years either side of 1970.
    constexpr long long kSpan = 10000LL * 366 * 86400;
    if (v->notBefore < -kSpan || v->notBefore > kSpan || v->notAfter < -kSpan || v->notAfter > kSpan) std::abort();
  }
  const auto all = zorvan::PemCertificates(text);
  std::string problem;
  const auto only = zorvan::OnlyCertificate(text, &problem);
  if (only.has_value() != (all && all->size() == 1)) std::abort();
  if (!only && problem.empty()) std::abort();
  if (!all) return 0;
  for (const std::string& der : *all) {
    if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) std::abort();
    const auto again = zorvan::PemCertificates(Armour(der));
    if (!again || again->size() != 1 || again->front() != der) std::abort();
  }
  return 0;
}
