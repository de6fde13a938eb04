// The Ansible role and playbooks as laid out by the package, run by ansible-playbook against
// the sandbox computer itself (a local connection) with the stand-in dpkg, apt, adduser and
// epoptes-client: wherever Zorvan is installed the command's own "nothing to do" decides (an
// account recorded but outside the group is added, a SERVER line deleted by hand is put back,
// a server part dpkg holds half-configured and a client part left unpacked are removed);
// account names go after "--", so an option-like one is refused with the command's message;
// an inventory without a group teacher still removes, and set-up says what to set;
// classroom-check.yml fails without a teacher (also under --limit), compares the pupils'
// addresses by value, fails at once with the teacher's own cause, still asks the teacher and
// checks the pupils of a --limit, asks a missing pupil why, and counts a pupil listed under two
// names once, naming the address; --check reports what would change and runs nothing.
// The pupils are pointed at the teacher's
// address on their own network: with this sandbox's veth pair made a teacher's two networks
// (the default route on the other, or none at all), at the address its routing uses towards
// the pupil, at its inventory address where that is one; a pupil towards which there is none
// fails saying why, contacted by nothing. A stand-in systemctl (and /run/systemd/system) shows
// a pupil's epoptes-client started where it is set up and not running, and restarted once (by
// install-client) where it is pointed elsewhere. A removal where Zorvan
// was removed by hand installs it again to remove what is left of Epoptes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "files/paths.h"
#include "machinery/epoptes.h"
#include "tests/standins/certificates.h"
#include "tests/standins/standins.h"

using namespace standins;
namespace paths = zorvan::paths;

namespace {

const char* const kPlaybooks = "/usr/share/zorvan/ansible";
const char* const kInventory = "/tmp/classroom.ini";
const char* const kVars = "\n[all:vars]\nansible_connection=local\nansible_become=false\n"
                          "ansible_python_interpreter=/usr/bin/python3\n";
const char* const kHosts = "127.0.0.1 localhost\n127.0.1.1 pc7\n\n::1 ip6-localhost ip6-loopback\n";
// Zorvan itself as dpkg records it: --layout puts the program in place without a package.
const char* const kZorvanPackage = "Package: zorvan\nStatus: install ok installed\nVersion: 1\nArchitecture: all\n"
                                   "Description: stand-in record\n\n";

struct Played {
  int status = -1;
  std::string output;
};

std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// ansible-playbook with the documented configuration, its output (both streams) kept.
Played Play(const std::string& playbook, const std::vector<std::string>& args = {}) {
  std::string command = std::string("ANSIBLE_CONFIG=") + kPlaybooks + "/ansible.cfg ANSIBLE_NOCOLOR=1 "
                        "ansible-playbook -i " + kInventory + " " + kPlaybooks + "/" + playbook;
  for (const std::string& a : args) command += " " + Quote(a);
  command += " >/tmp/ansible.out 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile("/tmp/ansible.out")};
}

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool Logged(const std::string& prefix) {
  for (const std::string& line : StandinLog())
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

class Role : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v ansible-playbook >/dev/null") != 0) GTEST_SKIP() << "ansible-playbook is not installed";
    FreshComputer();
    WriteFile(paths::kHosts, kHosts);
    // dpkg's records as the machine has them, and Zorvan's own beside them.
    if (!Exists("/run/dpkg-status")) WriteFile("/run/dpkg-status", ReadFile(paths::kDpkgStatus));
    WriteFile(paths::kDpkgStatus, ReadFile("/run/dpkg-status") + "\n" + kZorvanPackage);
  }
  // This computer as the teacher (`teacher` false: as a pupil), under a group of that name.
  static void Inventory(const std::string& groups) { WriteFile(kInventory, groups + kVars); }
  static void Teacher(const std::string& accounts = "[]") {
    Inventory("[teacher]\nthis zorvan_accounts=\"" + accounts + "\"\n");
  }
  // The server part installed and an account in the group epoptes: nothing of the teacher's own
  // stands in the check's way but its daemon.
  static void ServingTeacher() {
    SetServerProof(Proof::File);
    ASSERT_EQ(std::system("gpasswd -a nobody epoptes >/dev/null"), 0);
  }
  // A pupil whose module finds no zorvan: its python started without /usr/bin on the PATH.
  inline static const std::string kWithoutZorvan = "ansible_python_interpreter='/usr/bin/env PATH=/nowhere /usr/bin/python3'";
  // A dpkg status paragraph for an Epoptes package in the given state.
  static void DpkgHolds(const std::string& package, const std::string& state) {
    WriteFile(paths::kDpkgStatus, ReadFile(paths::kDpkgStatus) + "\nPackage: " + package + "\nStatus: install ok " +
                                      state + "\nVersion: 1\nArchitecture: all\nDescription: stand-in record\n\n");
  }
  static void Sh(const std::string& script) { ASSERT_EQ(std::system(script.c_str()), 0) << script; }
  // The address the one SERVER line of /etc/hosts names, or empty.
  static std::string ServerAddress() {
    std::string hosts = ReadFile(paths::kHosts);
    const size_t at = hosts.find(" SERVER\n");
    if (at == std::string::npos) return "";
    const size_t begin = hosts.rfind('\n', at);
    return hosts.substr(begin == std::string::npos ? 0 : begin + 1, at - (begin == std::string::npos ? 0 : begin + 1));
  }
};

// The sandbox's veth pair as a teacher's two networks: the pupils' on zorvan1, the school's on
// zorvan0 (with the default route, or none), and what is left taken away again.
class TeacherAddress : public Role {
 protected:
  void TearDown() override { Sh("ip -4 addr flush dev zorvan0 && ip -4 addr flush dev zorvan1"); }
};

TEST_F(TeacherAddress, ThePupilsAreGivenItsAddressOnTheirNetwork) {
  struct Case {
    const char* what;
    const char* school;    // ip commands for the school's network
    const char* teacher;   // the teacher's inventory line
    const char* pupil;     // the pupil's
    const char* expected;  // the address the pupil's SERVER line names
  };
  const Case cases[] = {
      {"the school's network holds the default route", "ip addr add 198.51.100.2/24 dev zorvan0 && "
                                                       "ip route add default via 198.51.100.1 dev zorvan0",
       "this", "pc1 ansible_host=192.0.2.11", "192.0.2.1"},
      {"an isolated classroom: no default route at all", "true", "this", "pc1 ansible_host=192.0.2.11", "192.0.2.1"},
      {"loopback in the inventory is not the pupils' address", "true", "this ansible_host=127.0.0.1",
       "pc1 ansible_host=192.0.2.11", "192.0.2.1"},
      {"the teacher's inventory address is taken as it is", "true", "this ansible_host=192.0.2.5",
       "pc1 ansible_host=198.51.100.9", "192.0.2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Sh("ip -4 addr flush dev zorvan0 && ip -4 addr flush dev zorvan1 && ip addr add 192.0.2.1/24 dev zorvan1");
    Sh(c.school);
    ::mkdir("/etc/epoptes", 0755);
    WriteFile(zorvan::epoptes::kCertificate, test_certificates::kTeacher);
    SetShownCertificate(test_certificates::kTeacher);
    Inventory(std::string("[teacher]\n") + c.teacher + "\n[pupils]\n" + c.pupil + "\n");
    // The pupil's play alone: teacher and pupil are this one computer.
    const Played run = Play("classroom.yml", {"--limit", "pc1"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ServerAddress(), c.expected) << ReadFile(paths::kHosts) << run.output;
  }
}

TEST_F(TeacherAddress, APupilWithoutOneFailsSayingWhyAndIsNotAsked) {
  Sh("ip addr add 192.0.2.1/24 dev zorvan1");
  ::mkdir("/etc/epoptes", 0755);
  WriteFile(zorvan::epoptes::kCertificate, test_certificates::kTeacher);
  Inventory("[teacher]\nthis\n[pupils]\npc1 ansible_host=198.51.100.9\npc2 ansible_host=pc2.invalid\n");
  const Played run = Play("classroom.yml", {"--limit", "pupils"});
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_TRUE(Holds(run.output, "No address of the teacher's computer this for pc1: the teacher's computer has no "
                                "route to pc1 (198.51.100.9): Network is unreachable; set zorvan_teacher_address"))
      << run.output;
  EXPECT_TRUE(Holds(run.output, "No address of the teacher's computer this for pc2: the teacher's computer finds no "
                                "IPv4 address for pc2 (pc2.invalid)"))
      << run.output;
  EXPECT_FALSE(Holds(run.output, "Set zorvan_teacher_address, or put")) << run.output;
  EXPECT_TRUE(StandinLog().empty());
  EXPECT_EQ(ServerAddress(), "");
}

// A stand-in systemctl: `restart` starts a process that passes for root's epoptes-client
// (its pid in /tmp/client.pid), `is-active` is never asked.
class ClientService : public Role {
 protected:
  void SetUp() override {
    Role::SetUp();
    WriteFile("/usr/local/sbin/systemctl", R"SH(#!/bin/sh
echo "systemctl $*" >> /tmp/standin.log
[ "$1 $2" = "restart epoptes-client" ] || exit 1
[ -e /tmp/client.pid ] && kill "$(cat /tmp/client.pid)"
setsid bash -c 'exec -a epoptes-client sleep 600' </dev/null >/dev/null 2>&1 &
echo $! > /tmp/client.pid
)SH", 0755);
    ::mkdir("/run/systemd", 0755);
    ::mkdir("/run/systemd/system", 0755);
    // Set up and pointed at the teacher: install-client has nothing to do.
    SetClientInstalled();
    WriteFile(paths::kIp, "127.0.0.5");
    WriteFile(paths::kHosts, "127.0.0.1 localhost\n127.0.0.5 SERVER\n");
    Inventory("[pupils]\nthis\n");
  }
  void TearDown() override {
    Sh("if [ -e /tmp/client.pid ]; then kill \"$(cat /tmp/client.pid)\"; rm /tmp/client.pid; fi; "
       "rm -rf /run/systemd /usr/local/sbin/systemctl");
  }
  static int Restarts() {
    int n = 0;
    for (const std::string& line : StandinLog()) n += line == "systemctl restart epoptes-client";
    return n;
  }
};

TEST_F(ClientService, AClientSetUpButNotRunningIsStartedAsAChange) {
  Played run = Play("classroom.yml", {"--check", "-e", "zorvan_teacher_address=127.0.0.5"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Holds(run.output, "changed=1")) << run.output;
  EXPECT_EQ(Restarts(), 0) << run.output;
  run = Play("classroom.yml", {"-e", "zorvan_teacher_address=127.0.0.5"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Holds(run.output, "changed=1")) << run.output;
  EXPECT_EQ(Restarts(), 1) << run.output;
  // Running now: nothing to do.
  run = Play("classroom.yml", {"-e", "zorvan_teacher_address=127.0.0.5"});
  EXPECT_TRUE(Holds(run.output, "changed=0")) << run.output;
  EXPECT_EQ(Restarts(), 1) << run.output;
}

// install-client restarts the client it points elsewhere; the role's module does not again.
TEST_F(ClientService, AClientPointedElsewhereIsRestartedOnce) {
  const Played run = Play("classroom.yml", {"-e", "zorvan_teacher_address=127.0.0.6"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Holds(run.output, "changed=1")) << run.output;
  EXPECT_EQ(ServerAddress(), "127.0.0.6") << run.output;
  EXPECT_EQ(Restarts(), 1) << run.output;
}

TEST_F(Role, RemovalWhereZorvanWasRemovedByHandTakesTheClientAway) {
  // Zorvan's record gone (its program left, as a stand-in apt-get installing it brings back
  // only the record); the client part still installed.
  WriteFile(paths::kDpkgStatus, ReadFile("/run/dpkg-status"));
  SetClientInstalled();
  DpkgHolds("epoptes-client", "installed");
  WriteFile("/usr/local/sbin/apt-get", std::string("#!/bin/sh\necho \"apt-get $*\" >> /tmp/standin.log\n"
                                                   "printf '\\n%s' '") + kZorvanPackage + "' >> /var/lib/dpkg/status\n", 0755);
  Inventory("[pupils]\nthis\n");
  const Played run = Play("classroom.yml", {"-e", "zorvan_state=absent"});
  Remove("/usr/local/sbin/apt-get");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(Holds(run.output, "nothing of it to remove")) << run.output;
  EXPECT_TRUE(Logged("apt-get install --yes zorvan")) << run.output;
  EXPECT_TRUE(Logged("apt [-y] [remove] [epoptes-client]")) << run.output;
  EXPECT_FALSE(Exists("/usr/share/epoptes-client")) << run.output;
}

TEST_F(Role, AnAccountRecordedButOutsideTheGroupIsAdded) {
  SetServerProof(Proof::File);
  WriteFile(paths::kUsers, "ghost\n");  // recorded by an earlier run, never added
  Teacher("['ghost']");
  const Played run = Play("classroom.yml");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Logged("adduser [ghost] [epoptes]")) << run.output;
  EXPECT_TRUE(Holds(run.output, "changed=1")) << run.output;
}

TEST_F(Role, OptionLikeAccountNamesAreRefusedByTheCommand) {
  SetServerProof(Proof::File);
  Teacher("['ivanov', '--quiet']");
  const Played run = Play("classroom.yml");
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_TRUE(Holds(run.output, "имя пользователя «--quiet» не принимается")) << run.output;
  EXPECT_FALSE(Logged("adduser")) << run.output;
}

TEST_F(Role, ADeletedServerLineIsPutBack) {
  SetClientInstalled();
  WriteFile(paths::kIp, "127.0.0.5");
  // The SERVER line was deleted by hand; the record still names the teacher.
  Inventory("[pupils]\nthis\n");
  const Played run = Play("classroom.yml", {"-e", "zorvan_teacher_address=127.0.0.5"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Holds(ReadFile(paths::kHosts), "127.0.0.5 SERVER\n")) << ReadFile(paths::kHosts) << run.output;
}

TEST_F(Role, RemovalTakesHalfInstalledPartsAway) {
  for (const auto& [package, state, proof] : {std::tuple{"epoptes", "half-configured", "[remove] [epoptes]"},
                                                std::tuple{"epoptes-client", "unpacked", "[remove] [epoptes-client]"}}) {
    SCOPED_TRACE(package);
    SetUp();
    DpkgHolds(package, state);
    Teacher();
    const Played run = Play("classroom.yml", {"-e", "zorvan_state=absent"});
    bool removed = false;
    for (const std::string& line : StandinLog()) removed |= Holds(line, proof);
    EXPECT_TRUE(removed) << run.output;
  }
}

TEST_F(Role, WithoutAGroupTeacherRemovalWorksAndSetUpSaysWhatToSet) {
  Inventory("[pupils]\nthis\n");
  Played run = Play("classroom.yml", {"-e", "zorvan_state=absent"});
  EXPECT_EQ(run.status, 0) << run.output;
  run = Play("classroom.yml");
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_TRUE(Holds(run.output, "Set zorvan_teacher_address, or put the teacher's computer in the group teacher"))
      << run.output;
  EXPECT_TRUE(StandinLog().empty());
}

TEST_F(Role, TheCheckFailsWithoutATeachersComputer) {
  for (const std::string& groups : {std::string("[teachers]\nthis\n[pupils]\npc1 ansible_host=127.0.0.1\n"),
                                    std::string("[teacher]\n[pupils]\npc1 ansible_host=127.0.0.1\n")}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--limit", "pc1"}}) {
      SCOPED_TRACE(groups + (args.empty() ? "" : " --limit pc1"));
      Inventory(groups);
      const Played run = Play("classroom-check.yml", args);
      EXPECT_NE(run.status, 0) << run.output;
      EXPECT_TRUE(Holds(run.output, "No teacher's computer is in the inventory")) << run.output;
    }
  }
}

TEST_F(Role, TheCheckComparesAddressesByValue) {
  ServingTeacher();
  // The teacher's daemon stand-in on port 789 of both families, two pupils connected to it.
  standins::Port789 daemon;
  for (const char* address : {"::ffff:127.0.0.1", "::1"}) daemon.Connect(AF_INET6, address);
  // Each written another way than status prints it (127.0.0.1 and ::1).
  Inventory("[teacher]\nthis\n[pupils]\npc1 ansible_host=::ffff:127.0.0.1\npc2 ansible_host=0:0:0:0:0:0:0:1\n");
  const Played run = Play("classroom-check.yml", {"-e", "zorvan_check_timeout=2"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Holds(run.output, "2 из 2 компьютеров обучающихся подключены")) << run.output;
}

TEST_F(Role, TheTeachersOwnCauseEndsTheCheckAtOnce) {
  ServingTeacher();  // but nothing listens on port 789
  Inventory("[teacher]\nthis\n[pupils]\npc1 ansible_host=127.0.0.1\n");
  const Played run = Play("classroom-check.yml");
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_TRUE(Holds(run.output, "Компьютер учителя this: daemon-not-running: ")) << run.output;
  EXPECT_FALSE(Holds(run.output, "Ask each pupil still missing why")) << run.output;
}

// All on this computer: pc1, not connected, answers without zorvan on its PATH; pc2 is connected.
TEST_F(Role, UnderALimitTheTeacherIsAskedAndThePupilsInItChecked) {
  ServingTeacher();
  standins::Port789 daemon;
  daemon.Connect(AF_INET, "127.0.0.2");
  Inventory("[teacher]\nthis\n[pupils]\npc1 ansible_host=127.0.0.1 " + kWithoutZorvan +
            "\npc2 ansible_host=127.0.0.2\n");
  for (const char* limit : {"pc1", "pupils"}) {
    SCOPED_TRACE(limit);
    const Played run = Play("classroom-check.yml", {"-e", "zorvan_check_timeout=2", "--limit", limit});
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_TRUE(Holds(run.output, "[pc1 -> this]")) << run.output;  // the teacher asked, from pc1's play
    EXPECT_TRUE(Holds(run.output, "pc1 (127.0.0.1): zorvan-not-installed: ")) << run.output;
  }
  const Played run = Play("classroom-check.yml", {"-e", "zorvan_check_timeout=2", "--limit", "pc2"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Holds(run.output, "1 из 1 компьютера обучающихся подключены")) << run.output;
}

TEST_F(Role, APupilListedTwiceIsCountedOnceAndNamed) {
  ServingTeacher();
  standins::Port789 daemon;
  daemon.Connect(AF_INET, "127.0.0.3");
  Inventory("[teacher]\nthis\n[pupils]\npc3 ansible_host=127.0.0.3\npc9 ansible_host=::ffff:127.0.0.3\n");
  const Played run = Play("classroom-check.yml", {"-e", "zorvan_check_timeout=2"});
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_TRUE(Holds(run.output, "1 из 1 компьютера обучающихся подключены; pc3 и pc9 — один компьютер (127.0.0.3)"))
      << run.output;
  EXPECT_TRUE(Holds(run.output, "pc9 (::ffff:127.0.0.3): адрес 127.0.0.3 уже назван в инвентаре под именем pc3"))
      << run.output;
  EXPECT_FALSE(Holds(run.output, "fatal: [pc3]")) << run.output;
}

TEST_F(Role, CheckModeSaysWhatWouldChangeAndRunsNothing) {
  Teacher("['ivanov']");
  const std::string records = ReadFile(paths::kUsers) + ReadFile(paths::kIp);
  const Played run = Play("classroom.yml", {"--check"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Holds(run.output, "changed=1")) << run.output;
  EXPECT_TRUE(StandinLog().empty()) << run.output;
  EXPECT_EQ(ReadFile(paths::kUsers) + ReadFile(paths::kIp), records);
  EXPECT_FALSE(Exists(zorvan::epoptes::kServerProof));
}

}  // namespace

int main(int argc, char** argv) {
  if (!standins::InsideSandbox()) return 2;
  testing::InitGoogleTest(&argc, argv);
  InstallStandins();
  return RUN_ALL_TESTS();
}
