// The diagnosis: the order of the causes as a table over a computer made of probes (each cause
// with everything before it healthy, everything after it broken too), the connected pupil that
// asks nothing else, the teacher's table; settings files read as sh sources them; the live
// connection over fixture socket tables (root's socket and another account's, a peer gone, the
// client's own descriptors); a teacher's connections counted as pupils only where the kernel's
// counts say they carried data (fixture counts, and real loopback sockets: one talking, one held
// open); the certificate's dates against a given clock; the bounded connect
// against a listener on 127.0.0.1 that never answers (its backlog full) and a closed port; the
// daemon's own list over a socket speaking its AMP; root's epoptes-client in a fixture /proc; the
// bounded lookup's child answering for names that need no name server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diagnosis/diagnosis.h"
#include "files/epoptes_defaults.h"
#include "files/group.h"
#include "files/paths.h"
#include "machinery/certificate.h"
#include "machinery/connections.h"
#include "machinery/processes.h"
#include "machinery_support.h"
#include "tests/standins/certificates.h"

namespace zorvan {
namespace {

using diagnosis::Finding;

using diagnosis::PupilProbes;
using diagnosis::Reach;
using diagnosis::TeacherProbes;
using machinery_testing::TempDir;
using machinery_testing::WriteFile;

const std::string kTeacher = "192.0.2.1";

std::string Der(const char* pem) { return PemCertificates(pem)->front(); }

// 2026-12-17 02:20:21 UTC to 2126-11-23 02:20:21 UTC: the fixture certificates' dates.
constexpr long long kNotBefore = 1797474021;
constexpr long long kNotAfter = 4951074021;

// A pupil where everything is well; each breaker spoils one check's probe.
PupilProbes Healthy(std::vector<std::string>* asked = nullptr) {
  PupilProbes p;
  auto note = [asked](const char* what) {
    if (asked) asked->push_back(what);
  };
  p.clientPackage = [] { return PackageState::Installed; };
  p.certificateHeld = [] { return true; };
  p.target = [] { return ReadClientSettings(""); };
  p.recordedTeacher = [] { return std::optional<std::string>(kTeacher); };
  p.clientProcesses = [] { return std::vector<ClientProcess>{ClientProcess{412, "socat", {7}, true}}; };
  p.liveConnection = [](const std::string&, unsigned, const std::vector<ClientProcess>&) { return true; };
  p.resolve = [note](const std::string&) {
    note("resolve");
    return diagnosis::Resolution{{kTeacher}, ""};
  };
  p.hostsLine = [](const std::string&, const std::string& address) {
    return std::optional<HostLine>(HostLine{3, address, address + " SERVER"});
  };
  p.connect = [note](const std::string&, unsigned) {
    note("connect");
    return diagnosis::Connect{Reach::Answered, 0};
  };
  p.shownCertificate = [note](const std::string&, unsigned) {
    note("certificate");
    return std::optional<std::string>(Der(test_certificates::kTeacher));
  };
  p.heldCertificate = [] { return std::optional<std::string>(Der(test_certificates::kTeacher)); };
  p.fingerprint = [](const std::string& der) {
    return der == Der(test_certificates::kTeacher) ? test_certificates::kTeacherFingerprint
                                                   : test_certificates::kOtherFingerprint;
  };
  p.now = [] { return kNotBefore + 86400; };
  p.roomRelease = [](const std::string&) {
    return std::optional<std::string>("Codename: 1.7_x86-64\nArchitectures: amd64 all\n");
  };
  p.ownRelease = [] { return std::pair<std::string, std::string>("1.7_x86-64", "amd64"); };
  return p;
}

using Breaker = void (*)(PupilProbes&);
struct PupilCause {
  const char* code;
  Breaker breaker;
  const char* said;  // a specific the sentence must hold
};

const PupilCause kPupilCauses[] = {
    {"room-not-answering",
     // Asked only where the client part is missing: its packages could not be had.
     [](PupilProbes& p) {
       p.clientPackage = [] { return PackageState::Absent; };
       p.roomRelease = [](const std::string&) { return std::optional<std::string>(); };
     },
     "http://192.0.2.1:8789/ не отвечает"},
    {"room-other-release",
     [](PupilProbes& p) {
       p.clientPackage = [] { return PackageState::Absent; };
       p.ownRelease = [] { return std::pair<std::string, std::string>("1.8_x86-64", "amd64"); };
     },
     "другого выпуска (1.7_x86-64, архитектуры amd64 all), а этот компьютер — 1.8_x86-64, amd64"},
    {"client-not-installed", [](PupilProbes& p) { p.clientPackage = [] { return PackageState::Absent; }; },
     "zorvan install-client 192.0.2.1"},
    {"packages-unfinished", [](PupilProbes& p) { p.clientPackage = [] { return PackageState::Unfinished; }; },
     "dpkg --configure -a"},
    {"settings-unclear",
     [](PupilProbes& p) { p.target = [] { return ReadClientSettings("if [ -e /x ]; then\n  SERVER=198.51.100.7\nfi\n"); }; },
     "Строка 2 файла /etc/default/epoptes-client («  SERVER=198.51.100.7») задаёт SERVER или PORT так"},
    {"server-name-missing",
     [](PupilProbes& p) { p.resolve = [](const std::string&) { return diagnosis::Resolution{{}, "Name or service not known"}; }; },
     "«server»"},
    {"name-server-unanswered",
     [](PupilProbes& p) {
       p.resolve = [](const std::string&) { return diagnosis::Resolution{{}, "нет ответа за 3 с", true, 3000}; };
     },
     "не находится в /etc/hosts, а сервер имён (DNS) не ответил за 3 с"},
    {"server-name-elsewhere",
     [](PupilProbes& p) {
       p.resolve = [](const std::string&) { return diagnosis::Resolution{{"198.51.100.7", kTeacher}, ""}; };
     },
     "198.51.100.7 (строка 3: «198.51.100.7 SERVER» файла /etc/hosts); найдено адресов: 198.51.100.7, 192.0.2.1, socat берёт первый адрес IPv4"},
    {"teacher-unreachable",
     [](PupilProbes& p) { p.connect = [](const std::string&, unsigned) { return diagnosis::Connect{Reach::Unanswered, 0}; }; },
     "192.0.2.1:789 не ответил"},
    {"teacher-refused",
     [](PupilProbes& p) {
       p.connect = [](const std::string&, unsigned) { return diagnosis::Connect{Reach::Refused, ECONNREFUSED}; };
     },
     "порт TCP 789 на нём закрыт"},
    {"certificate-mismatch",
     [](PupilProbes& p) {
       p.shownCertificate = [](const std::string&, unsigned) { return std::optional<std::string>(Der(test_certificates::kOther)); };
     },
     test_certificates::kOtherFingerprint},
    {"certificate-not-valid", [](PupilProbes& p) { p.now = [] { return kNotBefore - 1; }; }, "ещё не действителен"},
    {"client-not-running", [](PupilProbes& p) { p.clientProcesses = [] { return std::vector<ClientProcess>{}; }; },
     "systemctl restart epoptes-client"},
    {"client-not-connected",
     [](PupilProbes& p) {
       p.liveConnection = [](const std::string&, unsigned, const std::vector<ClientProcess>&) { return false; };
     },
     "процесс 412"},
};

TEST(DiagnosisOrder, EachPupilCauseIsNamedWithEverythingBeforeItHealthy) {
  const size_t count = sizeof kPupilCauses / sizeof kPupilCauses[0];
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(kPupilCauses[i].code);
    // Broken alone, and with every later check broken too: the earlier cause wins.
    for (const bool laterBroken : {false, true}) {
      PupilProbes p = Healthy();
      // The later ones first: where two checks read the same probe, the cause's own break stands.
      for (size_t j = laterBroken ? count : i + 1; j-- > i;) kPupilCauses[j].breaker(p);
      // Not connected at all, so the fast path passes on, except for the last check's own case.
      if (i + 1 < count) {
        p.liveConnection = [](const std::string&, unsigned, const std::vector<ClientProcess>&) { return false; };
      }
      const Finding f = diagnosis::DiagnosePupil(p);
      EXPECT_FALSE(f.teacher);
      EXPECT_FALSE(f.ok);
      EXPECT_EQ(f.cause, kPupilCauses[i].code);
      EXPECT_NE(f.reason.find(kPupilCauses[i].said), std::string::npos) << f.reason;
      EXPECT_EQ(f.teacherAddress, std::optional<std::string>(kTeacher));
      EXPECT_EQ(f.port, 789u);
    }
  }
}

TEST(DiagnosisOrder, AConnectedPupilIsToldSoAndNothingIsLookedUpOrAsked) {
  std::vector<std::string> asked;
  const Finding f = diagnosis::DiagnosePupil(Healthy(&asked));
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.cause, "");
  EXPECT_NE(f.reason.find("подключён к компьютеру учителя 192.0.2.1:789"), std::string::npos) << f.reason;
  EXPECT_TRUE(asked.empty());
  // Without the fast path's answer, the whole table runs and the connection found at its end counts.
  PupilProbes p = Healthy(&asked);
  p.recordedTeacher = [] { return std::optional<std::string>(); };
  EXPECT_TRUE(diagnosis::DiagnosePupil(p).ok);
  EXPECT_EQ(asked, (std::vector<std::string>{"resolve", "connect", "certificate"}));
}

TEST(DiagnosisOrder, TheSettingsFileIsNamedWhereItPointsTheClientElsewhere) {
  PupilProbes p = Healthy();
  p.liveConnection = [](const std::string&, unsigned, const std::vector<ClientProcess>&) { return false; };
  p.target = [] {
    diagnosis::Target t = ReadClientSettings("");
    t.server = {"198.51.100.7", true, SettingLine{9, 0, "SERVER=198.51.100.7"}};
    return t;
  };
  p.resolve = [](const std::string& name) { return diagnosis::Resolution{{name}, ""}; };
  Finding f = diagnosis::DiagnosePupil(p);
  EXPECT_EQ(f.cause, "server-name-elsewhere");
  EXPECT_NE(f.reason.find("строке 9 файла /etc/default/epoptes-client: «SERVER=198.51.100.7»"), std::string::npos) << f.reason;
  // Another PORT: the refusal names the line.
  p = Healthy();
  p.liveConnection = [](const std::string&, unsigned, const std::vector<ClientProcess>&) { return false; };
  p.target = [] {
    diagnosis::Target t = ReadClientSettings("");
    t.port = {"7890", true, SettingLine{2, 0, "PORT=7890"}};
    return t;
  };
  p.connect = [](const std::string&, unsigned port) {
    return diagnosis::Connect{port == 789 ? Reach::Answered : Reach::Refused, ECONNREFUSED};
  };
  f = diagnosis::DiagnosePupil(p);
  EXPECT_EQ(f.cause, "teacher-refused");
  EXPECT_EQ(f.port, 7890u);
  EXPECT_NE(f.reason.find("«PORT=7890»"), std::string::npos) << f.reason;
}

TEST(DiagnosisCertificate, TheDatesAgainstTheClockOfTheComputer) {
  const std::optional<Validity> v = CertificateValidity(Der(test_certificates::kTeacher));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->notBefore, kNotBefore);
  EXPECT_EQ(v->notAfter, kNotAfter);
  EXPECT_EQ(diagnosis::DateText(kNotBefore), "2026-12-17 02:20:21 UTC");
  EXPECT_FALSE(CertificateValidity("not a certificate"));
  EXPECT_FALSE(CertificateValidity(Der(test_certificates::kTeacher).substr(0, 40)));

  struct Case {
    long long now;
    const char* cause;
    const char* said;
  };
  const Case cases[] = {
      {kNotBefore - 1, "certificate-not-valid", "ещё не действителен"},
      {kNotBefore, "", ""},
      {kNotAfter, "", ""},
      {kNotAfter + 1, "certificate-not-valid", "уже не действителен"},
      // A clock left at the year 2000, as a flat battery leaves it.
      {946684800, "certificate-not-valid", "часы этого компьютера показывают 2000-01-01 00:00:00 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    PupilProbes p = Healthy();
    p.now = [c] { return c.now; };
    p.liveConnection = [](const std::string&, unsigned, const std::vector<ClientProcess>&) { return false; };
    const Finding f = diagnosis::DiagnosePupil(p);
    EXPECT_EQ(f.cause, *c.cause ? c.cause : "client-not-connected");
    if (*c.cause) {
      EXPECT_NE(f.reason.find(c.said), std::string::npos) << f.reason;
      EXPECT_NE(f.reason.find("с 2026-12-17 02:20:21 UTC по 2126-11-23 02:20:21 UTC"), std::string::npos) << f.reason;
    }
  }
}

TeacherProbes Serving() {
  TeacherProbes p;
  p.serverProof = [] { return true; };
  p.partUnfinished = [] { return false; };
  p.settings = [] { return ReadClientSettings(""); };
  p.listening = [](unsigned port) { return port == 789; };
  p.teacherAccounts = [] { return std::vector<std::string>{"ivanova"}; };
  p.pupils = [](unsigned) { return Pupils{{"192.0.2.11", "192.0.2.12"}, true}; };
  return p;
}

TEST(DiagnosisOrder, EachTeacherCauseIsNamedWithEverythingBeforeItHealthy) {
  using TeacherBreaker = void (*)(TeacherProbes&);
  const std::pair<const char*, TeacherBreaker> causes[] = {
      {"server-not-installed", [](TeacherProbes& p) { p.serverProof = [] { return false; }; }},
      {"packages-unfinished", [](TeacherProbes& p) { p.partUnfinished = [] { return true; }; }},
      {"daemon-not-running", [](TeacherProbes& p) { p.listening = [](unsigned) { return false; }; }},
      {"no-teacher-account", [](TeacherProbes& p) { p.teacherAccounts = [] { return std::vector<std::string>{}; }; }},
  };
  for (size_t i = 0; i < 4; ++i) {
    TeacherProbes p = Serving();
    for (size_t j = i; j < 4; ++j) causes[j].second(p);
    const Finding f = diagnosis::DiagnoseTeacher(p);
    EXPECT_TRUE(f.teacher);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.cause, causes[i].first);
  }
  const Finding f = diagnosis::DiagnoseTeacher(Serving());
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.pupils, (std::vector<std::string>{"192.0.2.11", "192.0.2.12"}));
  EXPECT_NE(f.reason.find("подключено сейчас: 2 (192.0.2.11, 192.0.2.12), по списку службы epoptes"), std::string::npos)
      << f.reason;
}

TEST(ShellSettings, ReadAsShSourcesThem) {
  struct Case {
    const char* text;
    const char* server;  // nullptr: SERVER not set
    int line;
  };
  const Case cases[] = {
      {"#SERVER=server\n#PORT=789\nWOL=g\n", nullptr, 0},
      {"SERVER=teacher\n", "teacher", 1},
      {"  export SERVER=teacher # the room's\n", "teacher", 1},
      {"SERVER=\"my teacher\"\n", "my teacher", 1},
      {"SERVER='a#b'\n", "a#b", 1},
      {"SERVER=a#b\n", "a#b", 1},
      {"SERVER=first\nSERVER=second\n", "second", 2},
      {"SERVER=a PORT=790\n", "a", 1},
      {"SERVER=a; WOL=g\n", "a", 1},
      {"SERVER=\n", "", 1},
      // A CR before the LF is part of the word for sh: socat would look up "x\"y\r".
      {"SERVER=\"x\\\"y\"\r\n", "x\"y\r", 1},
      // Only for the command's environment, not the shell's.
      {"SERVER=a true\n", nullptr, 0},
      // sh stops at an unclosed quote.
      {"SERVER=a\nSERVER=\"b\nSERVER=c\n", "a", 1},
      {"# SERVER=x\nexport SERVER\n", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Setting last = ReadClientSettings(c.text).server;
    ASSERT_EQ(last.set.has_value(), c.server != nullptr);
    if (last.set) {
      EXPECT_EQ(last.value, c.server);
      EXPECT_EQ(last.set->number, c.line);
    }
  }
  const ClientSettings both = ReadClientSettings("SERVER=a PORT=790\n");
  ASSERT_TRUE(both.server.set && both.port.set);
  EXPECT_EQ(both.server.value, "a");
  EXPECT_EQ(both.port.value, "790");
  for (const char* expanded : {"SERVER=$(hostname -s)\n", "SERVER=${HOST}x\n", "SERVER=`hostname`\n", "SERVER=\"$HOST\"\n"}) {
    const Setting set = ReadClientSettings(expanded).server;
    ASSERT_TRUE(set.set) << expanded;
    EXPECT_FALSE(set.known) << expanded;
  }

  // The script's defaults where the file sets nothing or is missing; the file's where it does.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  diagnosis::Target t = diagnosis::ReadTarget(dir / "absent");
  EXPECT_EQ(t.server.value, "server");
  EXPECT_EQ(t.port.value, "789");
  ASSERT_TRUE(WriteFile(dir / "epoptes-client", "#SERVER=server\nPORT=790\n"));
  t = diagnosis::ReadTarget(dir / "epoptes-client");
  EXPECT_EQ(t.server.value, "server");
  EXPECT_FALSE(t.server.set);
  EXPECT_EQ(t.port.value, "790");
  ASSERT_TRUE(t.port.set);
  EXPECT_EQ(t.port.set->number, 2);
}

// A socket table line: local and remote "HEX:PORT", state, unacked bytes, timer, retransmits, uid, inode.
std::string Row(int slot, const char* local, const char* remote, const char* state, const char* unacked,
                const char* timer, const char* retransmits, int uid, int inode) {
  return "   " + std::to_string(slot) + ": " + local + " " + remote + " " + state + " " + unacked + ":00000000 " +
         timer + ":00000014 " + retransmits + " " + std::to_string(uid) + " 0 " + std::to_string(inode) +
         " 1 0000000000000000 20 4 30 10 -1\n";
}

const char* const kHead = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(LiveConnection, RootsClientToTheTeachersPortWhosePeerAnswers) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The pupil 192.0.2.11 to the teacher 192.0.2.1:789 (0315): root's socket 7; another account's
  // socket 8; root's socket 9 to another port; root's socket 10 to another teacher.
  const std::string table = std::string(kHead) +
                            Row(0, "0B0200C0:A000", "010200C0:0315", "01", "00000000", "00", "00000000", 0, 7) +
                            Row(1, "0B0200C0:A001", "010200C0:0315", "01", "00000000", "00", "00000000", 1000, 8) +
                            Row(2, "0B0200C0:A002", "010200C0:0316", "01", "00000000", "00", "00000000", 0, 9) +
                            Row(3, "0B0200C0:A003", "070200C0:0315", "01", "00000000", "00", "00000000", 0, 10);
  ASSERT_TRUE(WriteFile(dir / "tcp", table));
  const std::vector<std::string> tables = {dir / "tcp", dir / "absent"};
  const ClientProcess own{412, "socat", {7}, true};
  const ClientProcess unseen{412, "socat", {}, false};  // as an account without rights sees it
  const ClientProcess others{412, "socat", {8, 9}, true};
  EXPECT_TRUE(diagnosis::LiveConnectionAt(tables, kTeacher, 789, {own}));
  EXPECT_TRUE(diagnosis::LiveConnectionAt(tables, kTeacher, 789, {unseen}));
  EXPECT_TRUE(diagnosis::LiveConnectionAt(tables, kTeacher, 789, {}));  // root's processes hidden from it
  EXPECT_FALSE(diagnosis::LiveConnectionAt(tables, kTeacher, 789, {others}));
  EXPECT_FALSE(diagnosis::LiveConnectionAt(tables, kTeacher, 790, {own}));
  EXPECT_FALSE(diagnosis::LiveConnectionAt(tables, "192.0.2.2", 789, {own}));
  EXPECT_FALSE(diagnosis::LiveConnectionAt(tables, "SERVER", 789, {own}));

  // Only another account's connection: not root's client.
  ASSERT_TRUE(WriteFile(dir / "tcp", std::string(kHead) +
                                         Row(1, "0B0200C0:A001", "010200C0:0315", "01", "00000000", "00", "00000000", 1000, 8)));
  EXPECT_FALSE(diagnosis::LiveConnectionAt(tables, kTeacher, 789, {unseen}));

  // The teacher gone: the client's answer unacknowledged and sent again (timer 1, 2 retransmits).
  // Data merely in flight (timer 1, none yet) still counts.
  ASSERT_TRUE(WriteFile(dir / "tcp", std::string(kHead) +
                                         Row(0, "0B0200C0:A000", "010200C0:0315", "01", "0000002A", "01", "00000002", 0, 7)));
  EXPECT_FALSE(diagnosis::LiveConnectionAt(tables, kTeacher, 789, {own}));
  ASSERT_TRUE(WriteFile(dir / "tcp", std::string(kHead) +
                                         Row(0, "0B0200C0:A000", "010200C0:0315", "01", "0000002A", "01", "00000000", 0, 7)));
  EXPECT_TRUE(diagnosis::LiveConnectionAt(tables, kTeacher, 789, {own}));

  // The pupil's own firewall drops the teacher's port: the answer is never sent and waits behind
  // the probe timer (4), its probes unanswered ("timeout" 3); one probe out may be a slow reader's.
  for (const auto& [probes, live] : {std::pair{"3", false}, std::pair{"1", true}}) {
    std::string row = Row(0, "0B0200C0:A000", "010200C0:0315", "01", "0000002A", "04", "00000000", 0, 7);
    row.replace(row.find(" 0 7 "), 5, std::string(" ") + probes + " 7 ");
    ASSERT_TRUE(WriteFile(dir / "tcp", std::string(kHead) + row));
    EXPECT_EQ(diagnosis::LiveConnectionAt(tables, kTeacher, 789, {own}), live) << probes;
  }
}

TEST(ConnectedPupils, APeerThatIsGoneIsNoPupilAndTheDaemonsListWinsWhereItAnswers) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // On the teacher: .11 answers; .12's ping waits unacknowledged after 3 retransmissions; .13
  // has its ping in flight; 789 listening.
  ASSERT_TRUE(WriteFile(dir / "tcp", std::string(kHead) +
                                         Row(0, "00000000:0315", "00000000:0000", "0A", "00000000", "00", "00000000", 0, 1) +
                                         Row(1, "010200C0:0315", "0B0200C0:A000", "01", "00000000", "00", "00000000", 0, 2) +
                                         Row(2, "010200C0:0315", "0C0200C0:A000", "01", "0000002A", "01", "00000003", 0, 3) +
                                         Row(3, "010200C0:0315", "0D0200C0:A000", "01", "0000002A", "01", "00000000", 0, 4)));
  const std::vector<std::string> tables = {dir / "tcp"};
  EXPECT_EQ(ConnectedPeersAt(tables, 789), (std::vector<std::string>{"192.0.2.11", "192.0.2.13"}));
  EXPECT_TRUE(ListeningAt(tables, 789));
  EXPECT_FALSE(ListeningAt(tables, 790));
  // Without the daemon, only what carried data counts: .13's connection never did (a plain one
  // held open); .12's flow would count, its peer is gone all the same.
  auto flow = [](unsigned char last, unsigned long long received, unsigned long long acked) {
    return TcpFlow{{192, 0, 2, 1}, {192, 0, 2, last}, 789, 0xA000, received, acked, 900};
  };
  const std::vector<TcpFlow> flows = {flow(11, 1200, 5400), flow(12, 1200, 5400), flow(13, 0, 0)};
  Pupils p = ConnectedPupils(dir / "no-socket", tables, 789, flows);
  EXPECT_FALSE(p.fromDaemon);
  EXPECT_TRUE(p.known);
  EXPECT_EQ(p.addresses, (std::vector<std::string>{"192.0.2.11"}));
  // A flow of another port or peer's port is not this connection's.
  std::vector<TcpFlow> elsewhere = {flow(11, 1200, 5400), flow(11, 1200, 5400)};
  elsewhere[0].localPort = 790;
  elsewhere[1].remotePort = 0xA001;
  EXPECT_TRUE(ConnectedPupils(dir / "no-socket", tables, 789, elsewhere).addresses.empty());
  // No word from the kernel: not known, rather than every connection held open.
  p = ConnectedPupils(dir / "no-socket", tables, 789, std::nullopt);
  EXPECT_FALSE(p.known);
  EXPECT_TRUE(p.addresses.empty());

  // A daemon on a socket: it tells of a client connecting first, then answers; the handles
  // carry the clients' ports.
  const std::string path = dir / "epoptes.socket";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at {};
  at.sun_family = AF_UNIX;
  std::strcpy(at.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  auto box = [](const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    auto put = [&out](const std::string& s) {
      out += static_cast<char>(s.size() >> 8);
      out += static_cast<char>(s.size() & 0xff);
      out += s;
    };
    for (const auto& [k, v] : pairs) {
      put(k);
      put(v);
    }
    return out + std::string(2, '\0');
  };
  auto list = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += std::string(1, static_cast<char>(s.size() >> 8)) + static_cast<char>(s.size()) + s;
    return out;
  };
  std::string request;
  std::thread daemon([&] {
    const int c = accept(listener, nullptr, nullptr);
    char buffer[512];
    const ssize_t n = read(c, buffer, sizeof buffer);
    if (n > 0) request.assign(buffer, static_cast<size_t>(n));
    const std::string reply = box({{"_ask", "a1"}, {"_command", "ClientConnected"}, {"handle", "192.0.2.14:40000"}}) +
                              box({{"_answer", "1"}, {"handles", list({"192.0.2.12:40312", "192.0.2.11:40000"})}});
    // In two pieces, as a stream may bring it.
    (void)!write(c, reply.data(), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)!write(c, reply.data() + 7, reply.size() - 7);
    close(c);
  });
  p = ConnectedPupils(path, tables, 789, std::nullopt);
  daemon.join();
  close(listener);
  EXPECT_TRUE(p.fromDaemon);
  EXPECT_EQ(p.addresses, (std::vector<std::string>{"192.0.2.11", "192.0.2.12"}));
  EXPECT_NE(request.find("EnumerateClients"), std::string::npos);
}

// What carried the protocol, by the kernel's counts: data both ways, the peer's last within the
// time the daemon keeps a silent pupil.
TEST(ConnectedPupils, OnlyAConnectionThatCarriedDataBothWaysAndLatelyIsAPupil) {
  struct Case {
    unsigned long long received, acked;
    unsigned quietMs;
    bool pupil;
  };
  for (const Case c : {Case{1200, 5400, 0, true}, Case{1200, 5400, kPupilQuietMs, true},
                       Case{1200, 5400, kPupilQuietMs + 1, false}, Case{0, 0, 0, false}, Case{0, 5400, 0, false},
                       Case{1200, 0, 0, false}}) {
    const TcpFlow f{{192, 0, 2, 1}, {192, 0, 2, 11}, 789, 0xA000, c.received, c.acked, c.quietMs};
    EXPECT_EQ(CarriesProtocol(f), c.pupil) << c.received << " " << c.acked << " " << c.quietMs;
  }
}

// The kernel's counts over real sockets on loopback: one connection whose ends exchanged a few
// bytes, one merely held open; the tables and the counts name the same connections.
TEST(ConnectedPupils, TheKernelsCountsTellAConnectionThatCarriedDataFromOneHeldOpen) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const unsigned port = ntohs(at.sin_port);
  auto open = [&](const char* from, int& mine, int& theirs) {
    mine = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source {};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    ASSERT_EQ(bind(mine, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    ASSERT_EQ(connect(mine, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    theirs = accept(listener, nullptr, nullptr);
    ASSERT_GE(theirs, 0);
  };
  int talking = -1, talked = -1, silent = -1, held = -1;
  open("127.0.0.21", talking, talked);
  open("127.0.0.22", silent, held);
  char byte;
  ASSERT_EQ(write(talked, "ping", 4), 4);
  ASSERT_EQ(read(talking, &byte, 1), 1);
  ASSERT_EQ(write(talking, "pong", 4), 4);
  ASSERT_EQ(read(talked, &byte, 1), 1);
  // The acknowledgements come within a moment.
  std::optional<std::vector<TcpFlow>> flows;
  for (int i = 0; i < 100; ++i) {
    flows = TcpFlows(port);
    ASSERT_TRUE(flows) << "the kernel does not answer sock_diag";
    const auto it = std::find_if(flows->begin(), flows->end(), [](const TcpFlow& f) { return f.remote[3] == 21; });
    if (it != flows->end() && it->bytesAcked == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The teacher's ends only (the clients' ends have other local ports).
  ASSERT_EQ(flows->size(), 2u);
  for (const TcpFlow& f : *flows) {
    SCOPED_TRACE(AddressText(f.remote));
    EXPECT_EQ(f.localPort, port);
    const bool talker = f.remote == std::vector<unsigned char>{127, 0, 0, 21};
    EXPECT_EQ(f.bytesReceived, talker ? 4u : 0u);
    EXPECT_EQ(f.bytesAcked, talker ? 4u : 0u);
    EXPECT_EQ(CarriesProtocol(f), talker);
  }
  const Pupils p = ConnectedPupils("", TcpTables(), port, flows);
  EXPECT_EQ(p.addresses, (std::vector<std::string>{"127.0.0.21"}));
  for (const int fd : {talking, talked, silent, held, listener}) close(fd);
}

// The bounded lookup's child hands back what the resolver found: the hosts file's and a numeric
// name's addresses, and a name that is nowhere (.invalid is never delegated).
TEST(BoundedLookup, TheChildsAnswerComesBack) {
  diagnosis::Resolution r = diagnosis::ResolveWithin("192.0.2.1", 3000);
  EXPECT_EQ(r.addresses, (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_FALSE(r.unanswered);
  r = diagnosis::ResolveWithin("localhost", 3000);
  EXPECT_NE(std::find(r.addresses.begin(), r.addresses.end(), "127.0.0.1"), r.addresses.end()) << r.error;
  r = diagnosis::ResolveWithin("", 3000);
  EXPECT_TRUE(r.addresses.empty());
  EXPECT_FALSE(r.error.empty());
}

TEST(BoundedConnect, AListenerThatNeverAnswersIsUnansweredWithinTheWait) {
  // A listener with a full backlog: the kernel drops further SYNs, as a firewall's drop rule does.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const unsigned port = ntohs(at.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(f, reinterpret_cast<sockaddr*>(&at), sizeof at);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  const diagnosis::Connect c = diagnosis::ConnectWithin("127.0.0.1", port, 300);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(c.reach, Reach::Unanswered);
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::seconds(5));
  for (int f : fillers) close(f);

  // Answered, then closed: refused at once.
  const int open = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  at.sin_port = 0;
  ASSERT_EQ(bind(open, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(open, 4), 0);
  size = sizeof at;
  ASSERT_EQ(getsockname(open, reinterpret_cast<sockaddr*>(&at), &size), 0);
  EXPECT_EQ(diagnosis::ConnectWithin("127.0.0.1", ntohs(at.sin_port), 300).reach, Reach::Answered);
  close(open);
  const diagnosis::Connect refused = diagnosis::ConnectWithin("127.0.0.1", ntohs(at.sin_port), 300);
  EXPECT_EQ(refused.reach, Reach::Refused);
  EXPECT_EQ(refused.error, ECONNREFUSED);
  close(listener);
}

TEST(DiagnosisFiles, GroupMembersAndTheHostsLineOfAnAddress) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(WriteFile(dir / "group", "root:x:0:\nepoptes:x:127:\nusers:x:100:ivanova\n"));
  ASSERT_TRUE(WriteFile(dir / "passwd", "root:x:0:0::/root:/bin/bash\n"));
  EXPECT_TRUE(GroupMembersAt(dir / "group", dir / "passwd", "epoptes").empty());
  ASSERT_TRUE(WriteFile(dir / "group", "epoptes:x:127:ivanova,petrov\n"));
  EXPECT_EQ(GroupMembersAt(dir / "group", dir / "passwd", "epoptes"),
            (std::vector<std::string>{"ivanova", "petrov"}));
  ASSERT_TRUE(WriteFile(dir / "group", "epoptes:x:127:\n"));
  ASSERT_TRUE(WriteFile(dir / "passwd", "teacher:x:1001:127::/home/teacher:/bin/bash\n"));
  EXPECT_EQ(GroupMembersAt(dir / "group", dir / "passwd", "epoptes"), (std::vector<std::string>{"teacher"}));

  ASSERT_TRUE(WriteFile(dir / "hosts", "127.0.0.1 localhost\n198.51.100.7 server # old\n192.0.2.1 SERVER\r\n"));
  auto said = [&dir](const char* address) {
    const std::optional<HostLine> line = FindHostLineWith(dir / "hosts", "server", address);
    return line ? std::to_string(line->number) + ": «" + line->line + "»" : std::string();
  };
  EXPECT_EQ(said("198.51.100.7"), "2: «198.51.100.7 server # old»");
  EXPECT_EQ(said("192.0.2.1"), "3: «192.0.2.1 SERVER»");
  EXPECT_EQ(said("192.0.2.9"), "");
}

TEST(ClientProcesses, RootsEpoptesClientInAFixtureProc) {
  if (geteuid() != 0) GTEST_SKIP() << "an account's process folder needs root to own it otherwise";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto process = [&](const char* pid, const std::string& cmdline, uid_t uid, const std::vector<std::string>& fds) {
    const std::string base = dir / pid;
    ASSERT_EQ(mkdir(base.c_str(), 0555), 0);
    ASSERT_TRUE(WriteFile(base + "/cmdline", cmdline));
    ASSERT_EQ(mkdir((base + "/fd").c_str(), 0500), 0);
    for (size_t i = 0; i < fds.size(); ++i) ASSERT_EQ(symlink(fds[i].c_str(), (base + "/fd/" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(lchown(base.c_str(), uid, uid), 0);
  };
  using namespace std::string_literals;
  process("100", "socat\0-T\0""60\0openssl-connect:server:789,cafile=/etc/epoptes/server.crt\0EXEC:bash -c \\\"exec -a epoptes-client sh\\\"\0"s,
          0, {"/dev/null", "socket:[4242]", "pipe:[9]"});
  process("101", "/bin/sh\0/usr/sbin/epoptes-client\0"s, 0, {});
  process("102", "/bin/sh\0/usr/sbin/epoptes-client\0"s, 1000, {});  // a user session's copy
  process("103", "socat\0TCP:example:80\0STDIO\0"s, 0, {"socket:[5]"});
  process("104", "epoptes-client\0"s, 0, {});
  ASSERT_TRUE(WriteFile(dir / "self", ""));
  std::vector<ClientProcess> found = RootClientProcessesAt(dir.path());
  std::sort(found.begin(), found.end(), [](const ClientProcess& a, const ClientProcess& b) { return a.pid < b.pid; });
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].pid, 100);
  EXPECT_EQ(found[0].what, "socat");
  EXPECT_EQ(found[0].sockets, (std::vector<unsigned long>{4242}));
  EXPECT_TRUE(found[0].descriptorsRead);
  EXPECT_EQ(found[1].pid, 101);
  EXPECT_EQ(found[2].pid, 104);
  EXPECT_EQ(found[2].what, "epoptes-client");
}

}  // namespace
}  // namespace zorvan
