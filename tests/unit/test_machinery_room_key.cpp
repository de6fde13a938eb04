// The room's key as a pupil pins it: the armoured block found beside a certificate (headers and
// checksum line skipped, a broken block told from none), and the v4 fingerprint of a real key
// made by gpg, which is the one gpg itself shows; a packet that is no version 4 public key has none.
#include <gtest/gtest.h>

#include <string>

#include "machinery/certificate.h"
#include "machinery/room_key.h"

namespace zorvan {
namespace {

// gpg --quick-generate-key "Zorvan room key (fixture)" ed25519 sign never; gpg --export --armor.
const std::string kArmoured =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
    "Comment: a header gpg may write\n"
    "\n"
    "mDMEaySfCBYJKwYBBAHaRw8BAQdAny6D8EGDLPv8vblRlSwLOC4XNLkBzuND33UP\n"
    "qKoWjt20GVpvcnZhbiByb29tIGtleSAoZml4dHVyZSmIkAQTFggAOBYhBKZIZrKX\r\n"
    "yf1mL4AhAYkbmlpSoJAoBQJrJJ8IAhsDBQsJCAcCBhUKCQgLAgQWAgMBAh4BAheA\n"
    "AAoJEIkbmlpSoJAoJqABAPngYeI+odXQyYCB+uYLrSUAzkJ7HC6g8DQds5HIr56p\n"
    "AP9u2OSsL63GCY0JGxF1zbIK7ggK0mmpQ2JTLIK32+m7Bw==\n"
    "=DAwi\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";
const std::string kFingerprint = "A64866B297C9FD662F802101891B9A5A52A09028";

TEST(RoomKey, ArmouredBlockBesideACertificate) {
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n";
  const std::optional<std::string> key = ArmouredKey(certificate + kArmoured);
  ASSERT_TRUE(key);
  EXPECT_EQ(static_cast<unsigned char>((*key)[0]), 0x98u);  // an old-format public key packet
  EXPECT_EQ(KeyFingerprint(*key), kFingerprint);
  EXPECT_EQ(ShownFingerprint(kFingerprint), "A648 66B2 97C9 FD66 2F80 2101 891B 9A5A 52A0 9028");
  // (text, whether a block is there, whether it is whole)
  const struct {
    std::string text;
    bool found;
    bool whole;
  } cases[] = {
      {certificate, false, false},
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDME!!\n-----END PGP PUBLIC KEY BLOCK-----\n", true, false},
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEaySf\n", true, false},  // no END line
  };
  for (const auto& c : cases) {
    const std::optional<std::string> got = ArmouredKey(c.text);
    EXPECT_EQ(got.has_value(), c.found) << c.text;
    if (got) EXPECT_EQ(!got->empty(), c.whole) << c.text;
  }
}

TEST(RoomKey, FingerprintOnlyOfAVersionFourPublicKey) {
  const std::string key = *ArmouredKey(kArmoured);
  // The same key as a new-format packet: the same fingerprint.
  std::string renewed = std::string(1, static_cast<char>(0xc6)) + key.substr(1);
  EXPECT_EQ(KeyFingerprint(renewed), kFingerprint);
  std::string secret = key;
  secret[0] = static_cast<char>(0x94);  // tag 5: a secret key
  std::string version3 = key;
  version3[2] = 3;
  for (const std::string& bad : {std::string(), key.substr(0, 10), secret, version3, std::string("not a key")}) {
    EXPECT_EQ(KeyFingerprint(bad), "") << bad.size();
  }
}

}  // namespace
}  // namespace zorvan
