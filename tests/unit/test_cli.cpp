// Proves the command-line front's own parts without running an operation: a table of argument
// vectors read into a command or a usage error; the JSON it prints read back with the same
// library, hostile account names included; the state of the window's four start states (and a
// record it cannot read) over fixture files; and the connected pupils read from socket tables
// written in the kernel's format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "actions/state.h"
#include "cli/command_line.h"
#include "cli/output.h"
#include "files/failure.h"
#include "machinery/connections.h"
#include "machinery_support.h"

namespace zorvan {
namespace {

using cli::Command;
using machinery_testing::TempDir;
using machinery_testing::WriteFile;
using nlohmann::json;

// One row of the table below. In a refused row only args, valid and json are compared; the
// command, operands and quiet there are fillers, because a refused line has no invocation to
// compare them with.
struct ParseCase {
  std::vector<std::string> args;
  bool valid;
  Command command;
  std::vector<std::string> operands;
  // Compared with Parsed::json, which lies outside the optional invocation and so has a value for
  // refused lines too. That is how a usage error can still be tied to the output form asked for.
  bool json;
  bool quiet;
};

// Each row goes through cli::Parse alone, so no operation runs. A refused row needs a non-empty
// error and the right json flag; an accepted one must also match in command, operands and quiet.
TEST(CommandLine, ReadsCommandsOptionsAndRefusesWhatTheWindowWould) {
  const ParseCase cases[] = {
      {{"status"}, true, Command::Status, {}, false, false},
      {{"status", "--json"}, true, Command::Status, {}, true, false},
      {{"--json", "status"}, true, Command::Status, {}, true, false},
      {{"install-server", "--quiet"}, true, Command::InstallServer, {}, false, true},
      {{"remove-server", "--json", "--quiet"}, true, Command::RemoveServer, {}, true, true},
      {{"install-client", "192.0.2.1"}, true, Command::InstallClient, {"192.0.2.1"}, false, false},
      {{"install-client", "--json", "192.0.2.1"}, true, Command::InstallClient, {"192.0.2.1"}, true, false},
      {{"remove-client"}, true, Command::RemoveClient, {}, false, false},
      {{"add-user", "ivanov", "o'brien", "a b;c"}, true, Command::AddUser, {"ivanov", "o'brien", "a b;c"}, false, false},
      {{"add-user", "--", "-"}, false, Command::Help, {}, false, false},
      {{"--help"}, true, Command::Help, {}, false, false},
      {{"-h"}, true, Command::Help, {}, false, false},
      {{"--version"}, true, Command::Version, {}, false, false},
      // Usage errors.
      {{}, false, Command::Help, {}, false, false},
      {{"frobnicate"}, false, Command::Help, {}, false, false},
      {{"status", "extra"}, false, Command::Help, {}, false, false},
      {{"status", "--verbose"}, false, Command::Help, {}, false, false},
      {{"status", "--json", "--json"}, false, Command::Help, {}, true, false},
      {{"install-client"}, false, Command::Help, {}, false, false},
      {{"install-client", "1.2.3.4 evil"}, false, Command::Help, {}, false, false},
      {{"install-client", "1.2.3.4", "extra"}, false, Command::Help, {}, false, false},
      {{"install-client", "010.0.0.1"}, false, Command::Help, {}, false, false},
      {{"install-client", "192.0.2.256"}, false, Command::Help, {}, false, false},
      {{"add-user"}, false, Command::Help, {}, false, false},
      {{"add-user", ""}, false, Command::Help, {}, false, false},
      {{"add-user", "--", "--system"}, false, Command::Help, {}, false, false},
      {{"add-user", "ivanov", "--system"}, false, Command::Help, {}, false, false},
      {{"add-user", "--", "ivanov", "-x"}, false, Command::Help, {}, false, false},
      {{"--help", "status"}, false, Command::Help, {}, false, false},
      {{"--version", "--json"}, false, Command::Help, {}, true, false},
      // --json before "--" counts also when an error comes first; after it, it is a name.
      {{"--bogus", "--json", "status"}, false, Command::Help, {}, true, false},
      {{"--quiet", "--quiet", "--json", "remove-client"}, false, Command::Help, {}, true, false},
      {{"add-user", "--", "-x", "--json"}, false, Command::Help, {}, false, false},
      {{"add-user", "--", "--json"}, false, Command::Help, {}, false, false},
      // A line break would make several names of one in the account list.
      {{"add-user", "nosuch\nroot2"}, false, Command::Help, {}, false, false},
      {{"add-user", "ivanov\r", "--json"}, false, Command::Help, {}, true, false},
  };
  for (const ParseCase& c : cases) {
    // Brackets around each argument keep empty ones and spaces visible in a failure message:
    // {"add-user", ""} is shown as [add-user][].
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    const cli::Parsed parsed = cli::Parse(c.args);
    // ASSERT rather than EXPECT, because the checks further down dereference the optional. The
    // price is that the first row with the wrong outcome ends the test and leaves the later rows
    // untried.
    ASSERT_EQ(parsed.invocation.has_value(), c.valid) << shown << " " << parsed.error;
    // Stands before the branch for refused rows, so that rows such as {"--bogus", "--json",
    // "status"} have their flag checked as well.
    EXPECT_EQ(parsed.json, c.json) << shown;
    if (!c.valid) {
      EXPECT_FALSE(parsed.error.empty()) << shown;
      continue;
    }
    EXPECT_EQ(parsed.invocation->command, c.command) << shown;
    EXPECT_EQ(parsed.invocation->operands, c.operands) << shown;
    EXPECT_EQ(parsed.invocation->quiet, c.quiet) << shown;
  }
}

// The same scheme as the table above for --check and --certificate. Parsed::json is not compared
// here, so the row where --json is the value of --certificate proves only that the word ended up
// as the certificate.
TEST(CommandLine, ReadsTheCheckOfEachOperationAndTheTeachersCertificate) {
  struct Case {
    std::vector<std::string> args;
    bool valid;
    Command command;
    bool check;
    // Empty when the option was not given. An option given with an empty value is a usage error,
    // so the two cases never look alike in an accepted row.
    std::optional<std::string> certificate;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {{"install-server", "--check"}, true, Command::InstallServer, true, none},
      {{"--check", "add-user", "ivanov"}, true, Command::AddUser, true, none},
      {{"remove-server", "--check", "--json"}, true, Command::RemoveServer, true, none},
      {{"remove-client", "--check"}, true, Command::RemoveClient, true, none},
      {{"install-client", "--check", "192.0.2.1"}, true, Command::InstallClient, true, none},
      {{"install-client", "--certificate", "t.crt", "192.0.2.1"}, true, Command::InstallClient, false, "t.crt"},
      {{"install-client", "192.0.2.1", "--certificate", "-"}, true, Command::InstallClient, false, "-"},
      {{"--certificate=/etc/t.crt", "install-client", "192.0.2.1", "--check"}, true, Command::InstallClient, true,
       "/etc/t.crt"},
      // The value is the next argument whatever it looks like.
      {{"install-client", "--certificate", "--json", "192.0.2.1"}, true, Command::InstallClient, false, "--json"},
      // Usage errors: where the option has no sense, twice, or without its value.
      {{"status", "--check"}, false, Command::Help, false, none},
      {{"--help", "--check"}, false, Command::Help, false, none},
      {{"--version", "--certificate", "a"}, false, Command::Help, false, none},
      {{"install-server", "--check", "--check"}, false, Command::Help, false, none},
      {{"install-client", "192.0.2.1", "--certificate"}, false, Command::Help, false, none},
      {{"install-client", "192.0.2.1", "--certificate="}, false, Command::Help, false, none},
      {{"install-client", "192.0.2.1", "--certificate", ""}, false, Command::Help, false, none},
      {{"install-client", "--certificate", "a", "--certificate", "b", "192.0.2.1"}, false, Command::Help, false, none},
      {{"install-client", "--certificates", "a", "192.0.2.1"}, false, Command::Help, false, none},
      {{"install-client", "--certificate", "192.0.2.1"}, false, Command::Help, false, none},  // no address left
      {{"install-client", "192.0.2.1", "--", "--certificate", "a"}, false, Command::Help, false, none},
      {{"install-server", "--certificate", "a"}, false, Command::Help, false, none},
      {{"remove-client", "--certificate=a"}, false, Command::Help, false, none},
      {{"add-user", "ivanov", "--certificate", "a"}, false, Command::Help, false, none},
      {{"status", "--certificate", "a"}, false, Command::Help, false, none},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    const cli::Parsed parsed = cli::Parse(c.args);
    ASSERT_EQ(parsed.invocation.has_value(), c.valid) << shown << " " << parsed.error;
    if (!c.valid) {
      EXPECT_FALSE(parsed.error.empty()) << shown;
      continue;
    }
    EXPECT_EQ(parsed.invocation->command, c.command) << shown;
    EXPECT_EQ(parsed.invocation->check, c.check) << shown;
    EXPECT_EQ(parsed.invocation->certificate, c.certificate) << shown;
    // The expected operand is fixed, since each accepted install-client row uses 192.0.2.1. It
    // proves that the value of --certificate did not slip in among the operands, wherever the
    // option stood. A new accepted row with another address would fail here.
    if (c.command == Command::InstallClient) {
      EXPECT_EQ(parsed.invocation->operands, std::vector<std::string>{"192.0.2.1"}) << shown;
    }
  }
}

// Goes through cli::Main, the whole front, and compares exit codes. The lines chosen must be
// refused before any real work, because this test puts no fixture places under the program.
TEST(CommandLine, UsageErrorsExitTwoBeforeAnythingRuns) {
  // Not root-dependent: parsing refuses before the root and Astra Linux checks.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"bogus"}, {"install-client", "1.2.3.4 evil"}, {"add-user", "--", "--system"}, {"status", "--json", "--json"}}) {
    EXPECT_EQ(cli::Main(args), cli::kUsage);
  }
  EXPECT_EQ(cli::Main({"--version"}), cli::kDone);
  // A teacher's certificate that is none is a wrong argument, read before the rights are asked for.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Readable text that merely mentions the address, so the refusal has to come from the content
  // and not from a failed read. The loop below adds a path that does not exist and a folder.
  ASSERT_TRUE(WriteFile(dir / "not.crt", "certificate of 192.0.2.1\n"));
  for (const std::string& file : {dir / "not.crt", dir / "absent.crt", dir.path()}) {
    EXPECT_EQ(cli::Main({"install-client", "--certificate", file, "192.0.2.1"}), cli::kUsage) << file;
  }
}

// A state with both parts touched, for the JSON tests. clientInstalled and certificate are left at
// their defaults, so the client's package is present while the client does not count as installed.
actions::State Hostile() {
  actions::State s;
  s.astra = true;
  s.serverInstalled = true;
  // The explicit length 7 counts c, t, l, the byte 01, tab, line feed and carriage return. The
  // fourth name holds the bytes FF, FE and E9, none of which is valid UTF-8 where it stands; the
  // last is valid Cyrillic.
  s.accounts = {"ivanov", "quote\"back\\slash", std::string("ctl\x01\t\n\r", 7), "\xff\xfe latin1 \xe9", "кириллица"};
  s.connected = {"192.0.2.2", "2001:db8::5"};
  s.clientPackage = true;
  s.address = "192.0.2.1";
  return s;
}

TEST(CommandLineJson, StatusReadsBackWithEveryFieldAndAnyName) {
  // Parsing is a check in itself: json::parse throws on a raw control character or a stray quote
  // inside a string, which fails the test before any field is compared.
  const json j = json::parse(cli::StatusJson(Hostile()));
  EXPECT_EQ(j["astra"], true);
  EXPECT_EQ(j["version"], ZORVAN_VERSION);
  EXPECT_EQ(j["server"]["installed"], true);
  ASSERT_EQ(j["server"]["accounts"].size(), 5u);
  EXPECT_EQ(j["server"]["accounts"][0], "ivanov");
  EXPECT_EQ(j["server"]["accounts"][1], "quote\"back\\slash");
  EXPECT_EQ(j["server"]["accounts"][2], std::string("ctl\x01\t\n\r", 7));
  // By default nlohmann's dump() throws on invalid UTF-8, so one odd account name could cost the
  // whole status. The expected text has each of the three bad bytes replaced and the rest of the
  // name kept.
  EXPECT_EQ(j["server"]["accounts"][3], "\xef\xbf\xbd\xef\xbf\xbd latin1 \xef\xbf\xbd");  // U+FFFD each
  EXPECT_EQ(j["server"]["accounts"][4], "кириллица");
  // nlohmann turns a braced list into an object only when every element is itself a pair that
  // begins with a string. Two plain strings therefore make an array, as wanted here.
  EXPECT_EQ(j["server"]["connected"], json({"192.0.2.2", "2001:db8::5"}));
  EXPECT_EQ(j["client"]["installed"], false);
  EXPECT_EQ(j["client"]["package"], true);
  EXPECT_EQ(j["client"]["certificate"], false);
  EXPECT_EQ(j["client"]["address"], "192.0.2.1");
  // Counts the top-level keys astra, version, server and client. Adding another key to the status
  // must change this number too.
  EXPECT_EQ(j.size(), 4u);
}

// Pupils that neither the daemon nor the kernel's counts could tell are not known, not none.
TEST(CommandLineJson, PupilsNotKnownAreSaidSo) {
  actions::State s = Hostile();
  s.connected.clear();
  s.connectedKnown = false;
  // Null, where a known but empty list would be an array; a reader of the JSON can tell the two
  // apart.
  EXPECT_EQ(json::parse(cli::StatusJson(s))["server"]["connected"], nullptr);
  EXPECT_NE(cli::StatusText(s).find("Подключённые компьютеры обучающихся: неизвестно"), std::string::npos);
  diagnosis::Finding f;
  f.teacher = true;
  f.ok = true;
  f.pupilsKnown = false;
  // The diagnosis says it differently from the status: connected stays an empty array and
  // pupils_from carries the doubt. A reader must look at pupils_from before taking the empty array
  // as nobody connected.
  const json j = json::parse(cli::DiagnosisJson(f));
  EXPECT_EQ(j["pupils_from"], "unknown");
  EXPECT_EQ(j["connected"], json::array());
  f.pupilsKnown = true;
  EXPECT_EQ(json::parse(cli::DiagnosisJson(f))["pupils_from"], "connections");
}

TEST(CommandLineJson, ReportHoldsMessageLinesReasonAndStatus) {
  cli::Report report;
  report.ok = false;
  report.changed = true;
  // The carriage return separates the two lines of the message. Both the JSON and the text output
  // are expected to give it as a line feed.
  report.message = "Установка КЛИЕНТСКОЙ ЧАСТИ прервана!\rвторая строка";
  report.reason = "Компьютер учителя по адресу 192.0.2.99 не выдал свой сертификат.";
  // A default state, to tell a status with nothing in it (an object with a null address and an
  // empty account array) from no status at all, which is null in the second report.
  report.status = actions::State();
  const json j = json::parse(cli::ReportJson(report));
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["changed"], true);
  EXPECT_EQ(j["message"], "Установка КЛИЕНТСКОЙ ЧАСТИ прервана!\nвторая строка");
  EXPECT_EQ(j["reason"], *report.reason);
  EXPECT_EQ(j["status"]["client"]["address"], nullptr);
  EXPECT_EQ(j["status"]["server"]["accounts"], json::array());

  cli::Report plain;
  plain.ok = true;
  plain.message = "готово";
  // Both keys must be written even when they have no value: p is const, and nlohmann's const
  // operator[] has no defined result for a missing key.
  const json p = json::parse(cli::ReportJson(plain));
  EXPECT_EQ(p["reason"], nullptr);
  EXPECT_EQ(p["status"], nullptr);
  // The whole text is compared, so this also proves that the status set above adds nothing to it.
  // Message and reason each end with a line feed.
  EXPECT_EQ(cli::ReportText(report), "Установка КЛИЕНТСКОЙ ЧАСТИ прервана!\nвторая строка\n" + *report.reason + "\n");
}

// One record in the form of dpkg's status file. The blank line at the end separates records, which
// lets callers simply join two of them.
std::string Installed(const std::string& package) {
  return "Package: " + package + "\nStatus: install ok installed\nVersion: 23.01-1\n\n";
}

TEST(CommandLineStatus, TheWindowsFourStartStatesAndUnreadableRecords) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Every path that this test checks points into the temporary folder, so the result does not
  // depend on what the computer running it has installed.
  Places at;
  at.astraMarker = dir / "astra_version";
  at.serverProof = dir / "epoptes";
  at.clientProof = dir / "epoptes-client";
  at.dpkgStatus = dir / "status";
  at.certificate = dir / "server.crt";
  at.users = dir / "users.txt";
  at.ip = dir / "ip.txt";
  at.tcpTables = {dir / "tcp"};
  at.flows = [](unsigned port) {
    return std::optional<std::vector<TcpFlow>>({TcpFlow{{10, 0, 0, 1}, {10, 0, 0, 2}, port, 0x9C40, 800, 4000, 500}});
  };
  ASSERT_TRUE(WriteFile(at.astraMarker, "SE\n"));
  ASSERT_TRUE(WriteFile(at.users, "ivanov\npetrov\n"));
  ASSERT_TRUE(WriteFile(at.ip, "192.0.2.1"));
  ASSERT_TRUE(WriteFile(at.tcpTables[0],
                        "  sl  local_address rem_address   st\n"
                        "   0: 0100000A:0315 0200000A:9C40 01 00000000:00000000 00:00000000 00000000     0\n"));

  struct Case {
    bool server, client;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    // Every round first clears the proofs and the certificate of the round before; a client folder
    // left behind would make the mkdir below fail. The account list, address and socket table stay
    // the same throughout.
    std::string status;
    ::remove(at.serverProof.c_str());
    ::rmdir(at.clientProof.c_str());
    ::remove(at.certificate.c_str());
    if (c.server) {
      ASSERT_TRUE(WriteFile(at.serverProof, ""));
      status += Installed("epoptes");
    }
    if (c.client) {
      ASSERT_EQ(::mkdir(at.clientProof.c_str(), 0755), 0);
      ASSERT_TRUE(WriteFile(at.certificate, "certificate\n"));
      status += Installed("epoptes-client");
    }
    ASSERT_TRUE(WriteFile(at.dpkgStatus, status));
    const actions::State s = actions::ReadState(at);
    // Names the round in a failure message, server first: "10" is the teacher's part alone.
    SCOPED_TRACE(std::to_string(c.server) + std::to_string(c.client));
    EXPECT_TRUE(s.astra);
    EXPECT_EQ(s.serverInstalled, c.server);
    EXPECT_EQ(s.clientInstalled, c.client);
    EXPECT_EQ(s.clientPackage, c.client);
    EXPECT_EQ(s.certificate, c.client);
    // Expected in all four rounds, also without the teacher's part: a list that can be read is
    // reported. Only a missing list is judged by whether its part is installed, as the end of this
    // test shows.
    EXPECT_EQ(s.accounts, (std::vector<std::string>{"ivanov", "petrov"}));
    EXPECT_EQ(s.address, std::optional<std::string>("192.0.2.1"));
    // Connections count only where the teacher's daemon could have them.
    EXPECT_EQ(s.connected, c.server ? std::vector<std::string>{"10.0.0.2"} : std::vector<std::string>{});
  }

  // A package half installed by dpkg does not count, although its folder is there.
  ASSERT_TRUE(WriteFile(at.dpkgStatus, "Package: epoptes-client\nStatus: install ok unpacked\n\n"));
  EXPECT_FALSE(actions::ReadState(at).clientPackage);

  // A record that cannot be read: a failure where its part is installed (the window's failure
  // box), nothing where it is not.
  ASSERT_TRUE(WriteFile(at.dpkgStatus, Installed("epoptes") + Installed("epoptes-client")));
  // The last round left neither part installed, so both are put back here. The steps that follow
  // build on each other and take away one thing at a time; their order matters.
  ASSERT_TRUE(WriteFile(at.serverProof, ""));
  ASSERT_EQ(::mkdir(at.clientProof.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(at.certificate, "certificate\n"));
  ::remove(at.ip.c_str());
  EXPECT_THROW(actions::ReadState(at), Failure);
  ::rmdir(at.clientProof.c_str());
  // The dpkg record still lists epoptes-client as installed. Only the folder has gone since the
  // failure above, so it alone decides whether a missing address is an error.
  EXPECT_EQ(actions::ReadState(at).address, std::nullopt);
  ::remove(at.users.c_str());
  // ip.txt is still missing too, but the line above showed that this is harmless without the
  // client's folder. The failure can therefore only come from the account list.
  EXPECT_THROW(actions::ReadState(at), Failure);
  ::remove(at.serverProof.c_str());
  EXPECT_TRUE(actions::ReadState(at).accounts.empty());
  ::remove(at.astraMarker.c_str());
  EXPECT_FALSE(actions::ReadState(at).astra);
}

TEST(ConnectedPeers, EstablishedConnectionsToThePortOnceEachInAddressOrder) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string tail = " 00000000:00000000 00:00000000 00000000     0        0 1 1 0000000000000000 20 4 30 10 -1\n";
  // 192.0.2.1:789 listening; pupils 192.0.2.10 and .2 established (twice for .2); one in
  // TIME_WAIT (06); one on another local port (22); loopback on 789.
  ASSERT_TRUE(WriteFile(dir / "tcp", head +
      "   0: 00000000:0315 00000000:0000 0A" + tail +
      "   1: 010200C0:0315 0A0200C0:A2B4 01" + tail +
      "   2: 010200C0:0315 020200C0:A2B5 01" + tail +
      "   3: 010200C0:0315 020200C0:A2B6 01" + tail +
      "   4: 010200C0:0315 030200C0:A2B7 06" + tail +
      "   5: 010200C0:0016 040200C0:A2B8 01" + tail +
      "   6: 0100007F:0315 0100007F:B000 01" + tail +
      "   7: garbage" + tail));
  // An IPv6 socket: an IPv4-mapped pupil 192.0.2.5, a real IPv6 one 2001:db8::7, and one on 7890.
  ASSERT_TRUE(WriteFile(dir / "tcp6", head +
      "   0: 0000000000000000FFFF0000010200C0:0315 0000000000000000FFFF0000050200C0:C001 01" + tail +
      "   1: B80D0120000000000000000001000000:0315 B80D0120000000000000000007000000:C002 01" + tail +
      "   2: 0000000000000000FFFF0000010200C0:1ED2 0000000000000000FFFF0000060200C0:C003 01" + tail));
  const std::vector<std::string> expected = {"127.0.0.1", "192.0.2.2", "192.0.2.5", "192.0.2.10", "2001:db8::7"};
  // The absent table and the garbage row must be passed over without losing the good rows around
  // them.
  EXPECT_EQ(ConnectedPeersAt({dir / "tcp", dir / "tcp6", dir / "absent"}, 789), expected);
  EXPECT_TRUE(ConnectedPeersAt({dir / "absent"}, 789).empty());
}

// install-server's note on what the teacher's sources lacked: every name up to ten, then a count
// and where the whole list is.
TEST(RoomPackagesMissing, NamesTenThenCountsTheRest) {
  using actions::RoomPackagesMissing;
  const std::string head = "Из источников пакетов этого компьютера не удалось получить для компьютеров обучающихся: ";
  const std::string rest = ". Остальные пакеты раздаются; компьютеры обучающихся, которым они нужны, возьмут их из своих "
                           "источников.";
  std::vector<std::string> names;
  // Makes twelve names, a to l: two more than are listed by name.
  for (char c = 'a'; c <= 'l'; ++c) names.push_back(std::string(1, c));
  EXPECT_EQ(RoomPackagesMissing({"socat"}), head + "socat" + rest);
  // Exactly ten names is the edge: all are listed, with no count and no path to the full list. The
  // two iterators in braces select the vector's range constructor.
  EXPECT_EQ(RoomPackagesMissing({names.begin(), names.begin() + 10}), head + "a, b, c, d, e, f, g, h, i, j" + rest);
  // Twelve names give the first ten and a count of 12 - 10 = 2.
  EXPECT_EQ(RoomPackagesMissing(names), head + "a, b, c, d, e, f, g, h, i, j и ещё 2 "
                                               "(весь список: /var/lib/zorvan/room/missing.txt)" + rest);
}

}  // namespace
}  // namespace zorvan
