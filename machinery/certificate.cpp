/*
 * Turns PEM text into DER certificates, reads the validity period out of a DER certificate and
 * gets a SHA-256 fingerprint by running openssl. PEM text is walked line by line, and each block's
 * body is base64-decoded and accepted only as a single DER SEQUENCE; the single-certificate checks
 * build on that list. The validity reader takes elements off the front of a view one after
 * another, so its reads must follow the order of the certificate's fields. Nothing is kept between
 * calls, and bad input comes back as nullopt, false or an empty string.
 */
#include "machinery/certificate.h"

#include <fcntl.h>

#include <cctype>

#include "files/fd_io.h"
#include "machinery/run.h"

namespace zorvan {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The 6-bit value of a base64 character, or -1 for anything else; '=' and blanks must be handled
// before the call.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// RFC 4648 base64 with blanks between the characters; padding only at the very end.
std::optional<std::string> Base64(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0, padding = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = Sextet(c);
    // Once a '=' has been seen, a further data character makes the text invalid.
    if (value < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(value);
    // Four characters make 24 bits, which leave as three bytes; clearing `bits` keeps the leftover
    // shifts below simple.
    if (++count % 4 == 0) {
      out += static_cast<char>((bits >> 16) & 0xff);
      out += static_cast<char>((bits >> 8) & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
    }
  }
  const int rest = count % 4;
  // One leftover character holds only 6 bits, too few for a byte. Padding may be missing
  // altogether, but if present it must complete the group of four; the limit of 2 also refuses
  // "====" after a full group, where 0 + 4 would pass.
  if (rest == 1 || (padding != 0 && rest + padding != 4) || padding > 2) return std::nullopt;
  // Two characters carry 12 bits: the top 8 are the byte and the low 4 are dropped. Three carry
  // 18, giving two bytes and dropping 2 bits.
  if (rest == 2) out += static_cast<char>((bits >> 4) & 0xff);
  if (rest == 3) {
    out += static_cast<char>((bits >> 10) & 0xff);
    out += static_cast<char>((bits >> 2) & 0xff);
  }
  return out;
}

// The line without its line end, CR and trailing blanks.
std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// One DER element at the start of `der`: its tag and contents; `der` is left after it.
bool Element(std::string_view& der, unsigned& tag, std::string_view& contents) {
  if (der.size() < 2) return false;
  tag = static_cast<unsigned char>(der[0]);
  const unsigned first = static_cast<unsigned char>(der[1]);
  size_t length = first, header = 2;
  // Long form: the low 7 bits count the length octets that follow, so 82 01 0A means 266 bytes of
  // contents after a 4-byte header. A count of 0 is the indefinite form, which DER does not allow.
  if (first & 0x80) {
    const unsigned octets = first & 0x7f;
    if (octets == 0 || octets > 4 || der.size() < 2 + octets) return false;
    length = 0;
    for (unsigned i = 0; i < octets; ++i) length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
    header += octets;
  }
  // The header is known to fit by now, so the subtraction cannot wrap, whereas header + length
  // could on a 32-bit size_t.
  if (der.size() - header < length) return false;
  contents = der.substr(header, length);
  der.remove_prefix(header + length);
  return true;
}

// One DER SEQUENCE filling all of `der`, as every X.509 certificate is.
bool OneSequence(std::string_view der) {
  unsigned tag = 0;
  std::string_view contents;
  return Element(der, tag, contents) && tag == 0x30 && der.empty();
}

// Returns -1 if a character is not a digit. The caller must make sure that at + n lies within
// `text`, as Time does by checking the exact size first.
int Digits(std::string_view text, size_t at, size_t n) {
  int value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian), without the C library's time zone.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// UTCTime "YYMMDDHHMMSSZ" (years 1950-2049, RFC 5280) or GeneralizedTime "YYYYMMDDHHMMSSZ".
std::optional<long long> Time(unsigned tag, std::string_view text) {
  size_t at = 0;
  int year;
  if (tag == 0x17 && text.size() == 13) {
    year = Digits(text, 0, 2);
    // Checked before the century is added, since -1 would otherwise turn into the plausible year
    // 1999.
    if (year < 0) return std::nullopt;
    year += year < 50 ? 2000 : 1900;
    at = 2;
  } else if (tag == 0x18 && text.size() == 15) {
    year = Digits(text, 0, 4);
    at = 4;
  } else {
    return std::nullopt;
  }
  const int month = Digits(text, at, 2), day = Digits(text, at + 2, 2), hour = Digits(text, at + 4, 2),
            minute = Digits(text, at + 6, 2), second = Digits(text, at + 8, 2);
  if (year < 0 || text.back() != 'Z' || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) { return Base64(text); }

std::optional<Validity> CertificateValidity(std::string_view der) {
  unsigned tag = 0;
  std::string_view certificate, tbs, skipped, validity, time;
  if (!Element(der, tag, certificate) || tag != 0x30 || !Element(certificate, tag, tbs) || tag != 0x30) return std::nullopt;
  // [0] version (optional), serial number, signature algorithm, issuer, then the validity.
  if (!Element(tbs, tag, skipped)) return std::nullopt;
  // The version may be absent, in which case the element just read was already the serial number.
  if (tag == 0xa0 && !Element(tbs, tag, skipped)) return std::nullopt;
  for (int i = 0; i < 2; ++i) {
    if (!Element(tbs, tag, skipped)) return std::nullopt;
  }
  if (!Element(tbs, tag, validity) || tag != 0x30) return std::nullopt;
  Validity v;
  if (!Element(validity, tag, time)) return std::nullopt;
  const std::optional<long long> from = Time(tag, time);
  // The first read moved `validity` past notBefore, so this one yields notAfter.
  if (!from || !Element(validity, tag, time)) return std::nullopt;
  const std::optional<long long> until = Time(tag, time);
  if (!until) return std::nullopt;
  v.notBefore = *from;
  v.notAfter = *until;
  return v;
}

// Text outside the blocks is ignored, so input without any block gives an empty list, while one
// damaged or unclosed block refuses the whole input.
std::optional<std::vector<std::string>> PemCertificates(std::string_view pem) {
  std::vector<std::string> found;
  std::optional<size_t> bodyStart;
  size_t at = 0;
  while (at < pem.size()) {
    size_t end = pem.find('\n', at);
    if (end == std::string_view::npos) end = pem.size();
    const std::string_view line = Trimmed(pem.substr(at, end - at));
    if (!bodyStart && line == kBegin) {
      // May point past the end when the BEGIN line is last and has no LF; the loop then stops and
      // the open block is refused before this offset is used.
      bodyStart = end + 1;
    } else if (bodyStart && line == kEnd) {
      const std::optional<std::string> der = Base64(pem.substr(*bodyStart, at - *bodyStart));
      if (!der || !OneSequence(*der)) return std::nullopt;
      found.push_back(*der);
      bodyStart.reset();
    } else if (bodyStart && line.substr(0, 5) == "-----") {
      return std::nullopt;  // another armour line inside the block
    }
    at = end + 1;
  }
  if (bodyStart) return std::nullopt;
  return found;
}

// `problem` may be null and is written only on failure.
std::optional<std::string> OnlyCertificate(std::string_view pem, std::string* problem) {
  const std::optional<std::vector<std::string>> all = PemCertificates(pem);
  std::string why;
  if (!all) {
    why = "в нём повреждённый блок сертификата PEM";
  } else if (all->empty()) {
    why = "это не сертификат PEM (нет строки «-----BEGIN CERTIFICATE-----»)";
  } else if (all->size() > 1) {
    why = "в нём " + std::to_string(all->size()) + " сертификата, а нужен один: сертификат компьютера учителя";
  } else {
    return all->front();
  }
  if (problem) *problem = why;
  return std::nullopt;
}

// Compares decoded bytes, so different line wrapping or text around the block makes no difference;
// a second certificate in the file does.
bool HoldsCertificateAt(const std::string& path, const std::string& der) {
  const std::optional<std::string> text = io::ReadWholeFile(path);
  if (!text) return false;
  const std::optional<std::vector<std::string>> all = PemCertificates(*text);
  return all && all->size() == 1 && all->front() == der;
}

std::string Sha256Fingerprint(const std::string& der) {
  const std::optional<std::string> out =
      RunProgramForOutput("openssl", {"x509", "-inform", "DER", "-noout", "-fingerprint", "-sha256"}, der);
  if (!out) return {};
  // "sha256 Fingerprint=AB:CD:..." (OpenSSL 3), "SHA256 Fingerprint=..." (1.1).
  const size_t equals = out->find('=');
  if (equals == std::string::npos) return {};
  // Trimmed returns a view into the temporary substring, so it is copied into a string before that
  // temporary is destroyed.
  std::string hex = std::string(Trimmed(out->substr(equals + 1, out->find('\n', equals) - equals - 1)));
  if (hex.empty()) return {};
  for (const char c : hex) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':')) return {};
  }
  return hex;
}

}  // namespace zorvan
