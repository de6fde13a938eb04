// Proves the certificate comparison a pupil's installation relies on: a table of PEM texts (text
// around the block, CRLF, the body wrapped otherwise, another block beside it, another
// certificate, things that are no certificate, broken blocks, two certificates) read into the DER
// bytes of the teacher's fixture certificate, another one, or a refusal; the decoding held against
// openssl's own DER; the file comparison; the fingerprint as openssl prints it; and the runner
// that feeds the openssl command, against /bin/cat and /bin/sh.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "machinery/certificate.h"
#include "machinery/run.h"
#include "machinery_support.h"
#include "tests/standins/certificates.h"

namespace zorvan {
namespace {

using machinery_testing::ReadFile;
using machinery_testing::TempDir;
using machinery_testing::WriteFile;
using test_certificates::kOther;
using test_certificates::kTeacher;

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The body on one line, as some tools write it.
std::string OneLine(const std::string& pem) {
  const size_t begin = pem.find('\n') + 1, end = pem.rfind("-----END");
  return pem.substr(0, begin) + Replaced(pem.substr(begin, end - begin), "\n", "") + "\n" + pem.substr(end);
}

const std::string kKey =
    "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n";

TEST(Certificate, TheSameCertificateIsTheSameDerBytesWhateverStandsAround) {
  const std::optional<std::string> teacher = OnlyCertificate(kTeacher, nullptr);
  const std::optional<std::string> other = OnlyCertificate(kOther, nullptr);
  ASSERT_TRUE(teacher && other);
  ASSERT_NE(*teacher, *other);
  const std::string pem = kTeacher;
  const std::string body = pem.substr(28, pem.rfind("-----END") - 28);

  enum class Is { Teacher, Other, Refused };
  struct Case {
    const char* what;
    std::string pem;
    Is is;
  };
  const Case cases[] = {
      {"as written", pem, Is::Teacher},
      {"text around it", "Certificate:\n    Subject: CN = teacher\n" + pem + "trailing words\n", Is::Teacher},
      {"CRLF", Replaced(pem, "\n", "\r\n"), Is::Teacher},
      {"no last line end", pem.substr(0, pem.size() - 1), Is::Teacher},
      {"blanks after the armour lines", Replaced(pem, "-----\n", "-----  \t\n"), Is::Teacher},
      {"body on one line", OneLine(pem), Is::Teacher},
      {"a key block beside it", kKey + pem, Is::Teacher},
      {"another certificate", kOther, Is::Other},
      {"empty", "", Is::Refused},
      {"the stand-in's text", "certificate of 192.0.2.1\n", Is::Refused},
      {"a key alone", kKey, Is::Refused},
      {"the body without armour", body, Is::Refused},
      {"no END line", pem.substr(0, pem.rfind("-----END")), Is::Refused},
      {"a character outside base64", Replaced(pem, "MIIB", "MI*B"), Is::Refused},
      {"padding inside the body", Replaced(pem, "MIIB", "MI=B"), Is::Refused},
      {"a line missing (DER length)", Replaced(pem, body.substr(0, 65), ""), Is::Refused},
      {"one character missing", Replaced(pem, "MIIB", "MIB"), Is::Refused},
      {"a BEGIN inside the block", Replaced(pem, body.substr(0, 65), "-----BEGIN CERTIFICATE-----\n"), Is::Refused},
      {"two certificates", pem + kOther, Is::Refused},
      {"the same one twice", pem + pem, Is::Refused},
  };
  for (const Case& c : cases) {
    std::string problem;
    const std::optional<std::string> der = OnlyCertificate(c.pem, &problem);
    if (c.is == Is::Refused) {
      EXPECT_FALSE(der) << c.what;
      EXPECT_FALSE(problem.empty()) << c.what;
    } else {
      ASSERT_TRUE(der) << c.what << ": " << problem;
      EXPECT_EQ(*der, c.is == Is::Teacher ? *teacher : *other) << c.what;
    }
  }
  // Two certificates are read as two, in order, so a caller could tell them apart.
  const auto both = PemCertificates(pem + "between\n" + kOther);
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (std::vector<std::string>{*teacher, *other}));
}

TEST(Certificate, DecodedBytesAreOpensslsDer) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(WriteFile(dir / "teacher.crt", kTeacher));
  const std::string command = "openssl x509 -in " + (dir / "teacher.crt") + " -outform DER -out " + (dir / "teacher.der");
  ASSERT_EQ(system(command.c_str()), 0);
  EXPECT_EQ(OnlyCertificate(kTeacher, nullptr), ReadFile(dir / "teacher.der"));
}

TEST(Certificate, AFileHoldsTheCertificateOnlyWhenItIsTheOneCertificateInIt) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string teacher = *OnlyCertificate(kTeacher, nullptr);
  const std::string file = dir / "server.crt";
  struct Case {
    std::string content;
    bool holds;
  };
  for (const Case& c : {Case{kTeacher, true}, Case{"subject=CN = teacher\r\n" + Replaced(kTeacher, "\n", "\r\n"), true},
                        Case{kOther, false}, Case{std::string(kTeacher) + kOther, false},
                        Case{std::string(kOther) + kTeacher, false}, Case{"", false}, Case{"certificate of x\n", false}}) {
    ASSERT_TRUE(WriteFile(file, c.content));
    EXPECT_EQ(HoldsCertificateAt(file, teacher), c.holds) << c.content;
  }
  EXPECT_FALSE(HoldsCertificateAt(dir / "absent", teacher));
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  EXPECT_FALSE(HoldsCertificateAt(dir / "folder", teacher));
}

TEST(Certificate, FingerprintAsOpensslPrintsIt) {
  EXPECT_EQ(Sha256Fingerprint(*OnlyCertificate(kTeacher, nullptr)), test_certificates::kTeacherFingerprint);
  EXPECT_EQ(Sha256Fingerprint(*OnlyCertificate(kOther, nullptr)), test_certificates::kOtherFingerprint);
  EXPECT_EQ(Sha256Fingerprint("not DER"), "");
}

TEST(RunProgramForOutput, FeedsTheInputAndReadsTheWholeOutput) {
  // More than a pipe holds, both ways: neither side may wait for the other.
  std::string big(300 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  EXPECT_EQ(RunProgramForOutput("cat", {}, big), big);
  EXPECT_EQ(RunProgramForOutput("/bin/sh", {"-c", "echo out; echo err >&2"}, ""), "out\n");
  EXPECT_EQ(RunProgramForOutput("/bin/sh", {"-c", "echo partial; exit 3"}, ""), std::nullopt);
  EXPECT_EQ(RunProgramForOutput("/nonexistent/program", {}, ""), std::nullopt);
}

}  // namespace
}  // namespace zorvan
