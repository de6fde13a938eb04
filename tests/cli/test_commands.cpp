// The installed program's command line, inside a sandbox computer without a display (DISPLAY
// unset), with the stand-in dpkg, apt, adduser, deluser and epoptes-client: every command's
// success and failure with its exit status, standard output, standard error and JSON; nothing to
// do runs no tool; a pupil pointed from one teacher to another keeps only the new certificate;
// another copy at work gives the busy status, an account without rights cannot make it so; a SIGCHLD ignored by whoever started the program
// does not fail an in-place edit; root and Astra Linux are checked; a record that cannot be read
// is a message, not a crash; status lists the connections to port 789 that carried data (not one merely held open). dpkg's unfinished work (a
// journal entry as a cut leaves it) is finished first by every operation and seen by status; a
// failure's reason names apt's cause and the log, which holds each operation's tool output under
// its header, also with --quiet. The teacher's certificate given to install-client (a file or
// standard input; fixture certificates, the stand-in epoptes-client made to show one): held
// already, nothing to do; held another, fetched again; shown another, refused with both
// fingerprints and moved aside. --check of every command over a table of computers decides as the
// command would and runs and writes nothing. install-client where the server part is installed
// is refused with every file byte for byte; a plain connection to port 789 held by an account
// without rights, carrying nothing, is no pupil. install-client has nothing to do only where the client
// connects to the teacher alone: another /etc/hosts line naming SERVER, or SERVER and PORT set in
// the client's own settings, is mended, said and counted (under --check: would be); a line that
// cannot be mended safely fails the command naming it; a read-only or full /etc/hosts keeps the
// certificate and the record, and an entry already right is not written again; where systemd runs
// (its folder made in the sandbox, a stand-in systemctl) the client is restarted once its
// certificate is one to trust. diagnose names a few causes end to end (no client part, no route,
// a closed port, the client's settings naming another server, a name server that never answers,
// within the lookup's bound), a connected pupil (a process shown
// as root's socat holding the connection), and the teacher's causes and pupils; a package of
// another's left unconfigured by the real dpkg (built with dpkg-deb, its dependency missing) is
// neither computer's cause, the part's own package so left is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/paths.h"
#include "machinery/epoptes.h"
#include "machinery/lock.h"
#include "tests/standins/certificates.h"
#include "tests/standins/standins.h"

using namespace standins;
using nlohmann::json;
namespace paths = zorvan::paths;

namespace {

const char* const kProgram = "/opt/zorvan/zorvan";
const char* const kTeacherCertificateFile = "/tmp/teacher-restart.crt";
const char* const kNobody = "65534";
const char* const kHosts = "127.0.0.1 localhost\n127.0.1.1 pc7\n\n::1 ip6-localhost ip6-loopback\n";

// What install-client says of a teacher's computer whose repository does not answer (this
// sandbox has no route to the test addresses), and under --check of the source it would add.
std::string RoomSilent(const std::string& address = "192.0.2.1") {
  return "\nРепозиторий пакетов компьютера учителя http://" + address +
         ":8789/ не ответил: пакеты КЛИЕНТСКОЙ ЧАСТИ взяты из источников пакетов этого компьютера.";
}
std::string RoomWould(const std::string& address = "192.0.2.1") {
  return "\nБудет добавлен источник пакетов /etc/apt/sources.list.d/zorvan-room.list (http://" + address +
         ":8789/) с ключом /etc/apt/keyrings/zorvan-room.gpg, если репозиторий компьютера учителя ответит; иначе пакеты "
         "возьмутся из источников пакетов этого компьютера.";
}

struct Ran {
  int status = -1;
  std::string out, err;
  json Json() const { return json::parse(out); }  // exactly one object, or it throws
};

// The program as a separate process, its two streams kept apart; `user` runs it without root;
// `input` is its standard input.
Ran Zorvan(const std::vector<std::string>& args, const std::string& user = "", const std::string& program = kProgram,
           const std::optional<std::string>& input = std::nullopt) {
  if (input) WriteFile("/tmp/cli.in", *input);
  std::vector<std::string> argv;
  if (!user.empty()) argv = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--"};
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    // Off a terminal, as from ssh, cron or a script.
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    const int out = open("/tmp/cli.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("/tmp/cli.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (input) dup2(open("/tmp/cli.in", O_RDONLY), 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(&a[0]);
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Ran run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = ReadFile("/tmp/cli.out");
  run.err = ReadFile("/tmp/cli.err");
  return run;
}

class Commands : public testing::Test {
 protected:
  void SetUp() override {
    FreshComputer();
    WriteFile(paths::kHosts, kHosts);
    Remove(paths::kClientSettings);
  }
  // The client part pointed at `address`, as a successful installation leaves it.
  void PupilOf(const std::string& address) {
    SetClientProof(Proof::Directory);
    ::mkdir("/etc/epoptes", 0755);
    WriteFile(zorvan::epoptes::kCertificate, "certificate of " + address + "\n");
    WriteFile(paths::kIp, address);
    WriteFile(paths::kHosts, "127.0.0.1 localhost\n127.0.1.1 pc7\n" + address + " SERVER\n\n::1 ip6-localhost\n");
    ClearStandinLog();
  }
};

TEST_F(Commands, NoDisplayIsNeeded) {
  ASSERT_EQ(getenv("DISPLAY"), nullptr);
  const Ran run = Zorvan({"status"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("СЕРВЕРНАЯ ЧАСТЬ: не установлена"), std::string::npos) << run.out;
}

TEST_F(Commands, InstallServerSucceedsFailsAndThenHasNothingToDo) {
  SetStandinFails("dpkg", true);
  SetStandinFails("apt", true);
  Ran run = Zorvan({"install-server"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Установка СЕРВЕРНОЙ ЧАСТИ прервана!\n"), std::string::npos) << run.err;

  SetStandinFails("dpkg", false);
  SetStandinFails("apt", false);
  ClearStandinLog();
  run = Zorvan({"install-server", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  const json j = run.Json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["changed"], true);
  EXPECT_EQ(j["message"],
            "Установка СЕРВЕРНОЙ ЧАСТИ выполнена успешно!\n"
            "Добавьте необходимых пользователей в группу epoptes и перезагрузите компьютер!");
  EXPECT_EQ(j["reason"], nullptr);
  EXPECT_EQ(j["status"]["server"]["installed"], true);
  // The tools' own output streams to standard error, so standard output stays one object.
  EXPECT_NE(run.err.find("Unpacking /opt/zorvan/deb/epoptes-server.deb (stand-in)"), std::string::npos) << run.err;
  // No notifier without a display.
  EXPECT_EQ(StandinLog(), (std::vector<std::string>{"dpkg [-i] [/opt/zorvan/deb/epoptes-server.deb]",
                                                    "apt [-y] [install] [-f]", "room-repository [make]"}));

  ClearStandinLog();
  run = Zorvan({"install-server", "--json", "--quiet"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.Json()["changed"], false);
  EXPECT_EQ(run.Json()["message"], "СЕРВЕРНАЯ ЧАСТЬ уже установлена, ничего не изменено.");
  EXPECT_TRUE(StandinLog().empty());
}

TEST_F(Commands, QuietKeepsTheToolsOutputBack) {
  const Ran run = Zorvan({"--quiet", "install-server"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "Установка СЕРВЕРНОЙ ЧАСТИ выполнена успешно!\n"
            "Добавьте необходимых пользователей в группу epoptes и перезагрузите компьютер!\n");
}

TEST_F(Commands, AddUserAddsEachNameOnceAndNeedsTheServer) {
  Ran run = Zorvan({"add-user", "ivanov"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(StandinLog().empty());
  EXPECT_EQ(ReadFile(paths::kUsers), "");

  SetServerProof(Proof::File);
  run = Zorvan({"add-user", "ivanov", "o'brien; rm -rf /", "--json"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.Json()["changed"], true);
  EXPECT_EQ(run.Json()["message"],
            "Пользователь ivanov добавлен в группу epoptes!\nПользователь o'brien; rm -rf / добавлен в группу epoptes!");
  EXPECT_EQ(ReadFile(paths::kUsers), "ivanov\no'brien; rm -rf /\n");
  EXPECT_EQ(StandinLog(), (std::vector<std::string>{"adduser [ivanov] [epoptes]", "adduser [o'brien; rm -rf /] [epoptes]"}));

  // A member already: nothing to do, nothing recorded or run; a new name beside it is added.
  ClearStandinLog();
  run = Zorvan({"add-user", "ivanov", "--json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.Json()["changed"], false);
  EXPECT_EQ(run.Json()["message"], "Пользователь ivanov уже в группе epoptes, ничего не изменено.");
  EXPECT_TRUE(StandinLog().empty());

  SetStandinFails("adduser", true);
  run = Zorvan({"add-user", "ivanov", "petrov"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Не удалось добавить пользователя petrov в группу epoptes!"), std::string::npos) << run.err;
  EXPECT_EQ(StandinLog(), (std::vector<std::string>{"adduser [petrov] [epoptes]"}));
}

TEST_F(Commands, RemoveServerTakesTheAccountsOutThenHasNothingToDo) {
  SetServerProof(Proof::File);
  WriteFile(paths::kUsers, "ivanov\n");
  Ran run = Zorvan({"remove-server", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Json()["message"], "Удаление СЕРВЕРНОЙ ЧАСТИ выполнено успешно!");
  EXPECT_EQ(run.Json()["status"]["server"]["accounts"], json::array());
  EXPECT_EQ(StandinLog(), (std::vector<std::string>{"room-repository [remove]", "apt [-y] [remove] [epoptes]",
                                                    "apt [-y] [autoremove]", "deluser [ivanov] [epoptes]"}));
  ClearStandinLog();
  run = Zorvan({"remove-server"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "СЕРВЕРНАЯ ЧАСТЬ не установлена, удалять нечего.\n");
  EXPECT_TRUE(StandinLog().empty());

  SetServerProof(Proof::File);
  SetStandinFails("apt", true);
  run = Zorvan({"remove-server"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Удаление СЕРВЕРНОЙ ЧАСТИ прервана!"), std::string::npos);
}

TEST_F(Commands, InstallClientSaysWhichTeacherDidNotAnswer) {
  SetStandinFails("epoptes-client", true);
  Ran run = Zorvan({"install-client", "192.0.2.99", "--json"});
  EXPECT_EQ(run.status, 1);
  json j = run.Json();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["message"], "Установка КЛИЕНТСКОЙ ЧАСТИ прервана!" + RoomSilent("192.0.2.99"));
  EXPECT_NE(j["reason"].get<std::string>().find("по адресу 192.0.2.99 не выдал свой сертификат"), std::string::npos);
  EXPECT_EQ(j["status"]["client"]["package"], true);
  EXPECT_EQ(j["status"]["client"]["installed"], false);

  SetStandinFails("epoptes-client", false);
  run = Zorvan({"install-client", "192.0.2.1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!" + RoomSilent() + "\n");
  // The failed attempt's entry gave its line to this one.
  EXPECT_EQ(ReadFile(paths::kHosts), "127.0.0.1 localhost\n127.0.1.1 pc7\n192.0.2.1 SERVER\n\n::1 ip6-localhost ip6-loopback\n");
  EXPECT_EQ(ReadFile(paths::kIp), "192.0.2.1");

  ClearStandinLog();
  run = Zorvan({"install-client", "192.0.2.1", "--json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.Json()["changed"], false);
  EXPECT_EQ(run.Json()["message"],
            "КЛИЕНТСКАЯ ЧАСТЬ уже установлена и направлена к компьютеру учителя 192.0.2.1, ничего не изменено.");
  EXPECT_TRUE(StandinLog().empty());
}

TEST_F(Commands, RepointingKeepsOnlyTheNewTeachersCertificate) {
  PupilOf("192.0.2.1");
  Ran run = Zorvan({"install-client", "192.0.2.7", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Json()["changed"], true);
  EXPECT_EQ(run.Json()["status"]["client"]["address"], "192.0.2.7");
  EXPECT_EQ(ReadFile(zorvan::epoptes::kCertificate), "certificate of 192.0.2.7\n");
  // Set aside only for a failure: gone once the new one is held.
  EXPECT_FALSE(Exists("/etc/epoptes/server.crt.old"));
  EXPECT_EQ(ReadFile(paths::kHosts), "127.0.0.1 localhost\n127.0.1.1 pc7\n192.0.2.7 SERVER\n\n::1 ip6-localhost\n");
  EXPECT_EQ(ReadFile(paths::kIp), "192.0.2.7");
  // Each re-point takes the entry's own line: the file does not grow.
  for (const char* address : {"192.0.2.8", "192.0.2.7"}) {
    EXPECT_EQ(Zorvan({"install-client", address}).status, 0) << address;
    EXPECT_EQ(ReadFile(paths::kHosts),
              std::string("127.0.0.1 localhost\n127.0.1.1 pc7\n") + address + " SERVER\n\n::1 ip6-localhost\n");
    EXPECT_FALSE(Exists("/etc/epoptes/server.crt.old")) << address;
  }

  // The new teacher does not answer: the old certificate cannot pass for its, so the client
  // counts as not installed, as the window would show it.
  PupilOf("192.0.2.1");
  SetStandinFails("epoptes-client", true);
  run = Zorvan({"install-client", "192.0.2.8", "--json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.Json()["status"]["client"]["installed"], false);
  EXPECT_EQ(run.Json()["status"]["client"]["certificate"], false);
  EXPECT_EQ(ReadFile(paths::kIp), "192.0.2.8");
  EXPECT_EQ(ReadFile("/etc/epoptes/server.crt.old"), "certificate of 192.0.2.1\n");
}

TEST_F(Commands, RemoveClientRemovesThenHasNothingToDo) {
  PupilOf("192.0.2.1");
  Ran run = Zorvan({"remove-client", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Json()["message"], "Удаление КЛИЕНТСКОЙ ЧАСТИ выполнено успешно!");
  EXPECT_EQ(ReadFile(paths::kHosts), "127.0.0.1 localhost\n127.0.1.1 pc7\n\n\n::1 ip6-localhost\n");
  EXPECT_EQ(ReadFile(paths::kIp), "");
  ClearStandinLog();
  SetCertificate(false);
  run = Zorvan({"remove-client"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "КЛИЕНТСКАЯ ЧАСТЬ не установлена, удалять нечего.\n");
  EXPECT_TRUE(StandinLog().empty());

  PupilOf("192.0.2.1");
  SetStandinFails("apt", true);
  run = Zorvan({"remove-client"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Удаление КЛИЕНТСКОЙ ЧАСТИ прервана!"), std::string::npos);
}

// ---- where the client really connects: other lines naming SERVER, its own settings ----

const std::string kInstallTools[] = {"apt [-y] [install] [--install-recommends] [/opt/zorvan/deb/epoptes-client.deb]",
                                     "epoptes-client [-c]"};

// Another line naming SERVER with another address (glibc returns both, sorted, and socat takes
// the first): not "nothing to do"; SERVER is taken out of that line, the rest of it kept, and the
// report says so (under --check: would), counted as a change; the rerun then has nothing to do.
TEST_F(Commands, AnotherLineNamingServerIsMendedNotNothingToDo) {
  for (const char* other : {"10.0.0.9 teacher Server", "203.0.113.5 SERVER"}) {
    SetUp();
    PupilOf("192.0.2.1");
    const std::string hosts = "127.0.0.1 localhost\n" + std::string(other) + "\n192.0.2.1 SERVER\n";
    WriteFile(paths::kHosts, hosts);
    const std::string mended = std::string(other) == "203.0.113.5 SERVER" ? "#203.0.113.5 SERVER" : "10.0.0.9 teacher";
    const std::string address = std::string(other).substr(0, std::string(other).find(' '));
    const std::string said = "Строка 2 файла /etc/hosts «" + std::string(other) + "» заменена на «" + mended +
                             "»: имя SERVER в ней указывало на адрес " + address + ", а не на компьютер учителя 192.0.2.1.";
    const std::string would = "Строка 2 файла /etc/hosts «" + std::string(other) + "» будет заменена на «" + mended +
                              "»: имя SERVER в ней указывает на адрес " + address + ", а не на компьютер учителя 192.0.2.1.";

    Ran run = Zorvan({"install-client", "192.0.2.1", "--check", "--json"});
    EXPECT_EQ(run.status, 0) << other << run.err;
    EXPECT_EQ(run.Json()["changed"], true) << other;
    EXPECT_EQ(run.Json()["message"], "КЛИЕНТСКАЯ ЧАСТЬ будет установлена и направлена к компьютеру учителя 192.0.2.1 "
                                     "(проверка: ничего не изменено).\n" + would + RoomWould()) << other;
    EXPECT_EQ(ReadFile(paths::kHosts), hosts) << other;
    EXPECT_TRUE(StandinLog().empty()) << other;

    run = Zorvan({"install-client", "192.0.2.1", "--json"});
    EXPECT_EQ(run.status, 0) << other << run.err;
    EXPECT_EQ(run.Json()["changed"], true) << other;
    EXPECT_EQ(run.Json()["message"],
              "Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!\n" + said + RoomSilent()) << other;
    EXPECT_EQ(ReadFile(paths::kHosts), "127.0.0.1 localhost\n" + mended + "\n192.0.2.1 SERVER\n") << other;
    EXPECT_EQ(StandinLog(), std::vector<std::string>(std::begin(kInstallTools), std::end(kInstallTools))) << other;

    ClearStandinLog();
    run = Zorvan({"install-client", "192.0.2.1"});
    EXPECT_EQ(run.out, "КЛИЕНТСКАЯ ЧАСТЬ уже установлена и направлена к компьютеру учителя 192.0.2.1, ничего не изменено.\n")
        << other;
    EXPECT_TRUE(StandinLog().empty()) << other;
  }
}

// A computer that is itself named SERVER: taking the name out of its own line would take its name
// away, so the command fails naming the line and changes nothing.
TEST_F(Commands, ServerThatIsThisComputersOwnNameIsNotTakenAway) {
  char own[256] = {};
  ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
  ASSERT_EQ(sethostname("server", 6), 0);  // the sandbox has its own host name
  PupilOf("192.0.2.1");
  const std::string hosts = "127.0.0.1 localhost\n127.0.1.1 server\n192.0.2.1 SERVER\n";
  WriteFile(paths::kHosts, hosts);
  const Ran run = Zorvan({"install-client", "192.0.2.1", "--json"});
  ASSERT_EQ(sethostname(own, strlen(own)), 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.Json()["changed"], false);
  EXPECT_EQ(run.Json()["reason"],
            "Имя SERVER в строке 2 файла /etc/hosts («127.0.1.1 server») указывает на адрес 127.0.1.1, а не на компьютер "
            "учителя 192.0.2.1, но так называется сам этот компьютер: убрать имя из строки нельзя. Ничего не изменено. "
            "Переименуйте компьютер и повторите.");
  EXPECT_EQ(ReadFile(paths::kHosts), hosts);
  EXPECT_TRUE(StandinLog().empty());
}

// SERVER or PORT set in /etc/default/epoptes-client (as Epoptes' manual sets a pupil up by hand)
// wins over /etc/hosts: that line is commented out, every other byte, the mode and the owner kept,
// said and counted as a change (under --check: would); a line that cannot be judged fails the
// command naming it, with nothing changed, and diagnose names it in the same words.
TEST_F(Commands, TheClientsOwnSettingsArePointedBackAtServer) {
  const std::string settings = "# The server where epoptes-client will be connecting to.\n#SERVER=server\n"
                               "SERVER=192.0.2.9\n\nexport PORT=\"790\"\nWOL=g\n";
  PupilOf("192.0.2.1");
  WriteFile(paths::kClientSettings, settings, 0640);
  const std::string hosts = ReadFile(paths::kHosts);
  Ran run = Zorvan({"install-client", "192.0.2.1", "--check"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "КЛИЕНТСКАЯ ЧАСТЬ будет установлена и направлена к компьютеру учителя 192.0.2.1 (проверка: ничего не изменено).\n"
            "Строка 3 файла /etc/default/epoptes-client «SERVER=192.0.2.9» будет закомментирована: epoptes-client будет "
            "подключаться к SERVER, порт 789.\n"
            "Строка 5 файла /etc/default/epoptes-client «export PORT=\"790\"» будет закомментирована: epoptes-client "
            "будет подключаться к SERVER, порт 789." + RoomWould() + "\n");
  EXPECT_EQ(ReadFile(paths::kClientSettings), settings);
  EXPECT_TRUE(StandinLog().empty());

  run = Zorvan({"install-client", "192.0.2.1", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Json()["changed"], true);
  EXPECT_EQ(run.Json()["message"],
            "Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!\n"
            "Строка 3 файла /etc/default/epoptes-client «SERVER=192.0.2.9» закомментирована: epoptes-client снова "
            "подключается к SERVER, порт 789.\n"
            "Строка 5 файла /etc/default/epoptes-client «export PORT=\"790\"» закомментирована: epoptes-client снова "
            "подключается к SERVER, порт 789." + RoomSilent());
  EXPECT_EQ(ReadFile(paths::kClientSettings), "# The server where epoptes-client will be connecting to.\n#SERVER=server\n"
                                              "#SERVER=192.0.2.9\n\n#export PORT=\"790\"\nWOL=g\n");
  EXPECT_EQ(Mode(paths::kClientSettings), 0640u);
  EXPECT_EQ(ReadFile(paths::kHosts), hosts);
  EXPECT_EQ(StandinLog(), std::vector<std::string>(std::begin(kInstallTools), std::end(kInstallTools)));
  ClearStandinLog();
  EXPECT_EQ(Zorvan({"install-client", "192.0.2.1", "--json"}).Json()["changed"], false);
  EXPECT_TRUE(StandinLog().empty());

  const std::string unclear = "if [ -e /etc/teacher ]; then\n  SERVER=$(cat /etc/teacher)\nfi\n";
  WriteFile(paths::kClientSettings, unclear);
  for (const bool check : {true, false}) {
    std::vector<std::string> args = {"install-client", "192.0.2.1", "--json"};
    if (check) args.push_back("--check");
    run = Zorvan(args);
    EXPECT_EQ(run.status, 1) << check;
    EXPECT_EQ(run.Json()["changed"], false) << check;
    EXPECT_EQ(run.Json()["reason"],
              "Строка 2 файла /etc/default/epoptes-client («  SERVER=$(cat /etc/teacher)») задаёт SERVER или PORT так, "
              "что её нельзя безопасно закомментировать. Исправьте файл вручную, чтобы epoptes-client подключался к "
              "SERVER, порт 789. Ничего не изменено.") << check;
  }
  // diagnose names the same line in the same words, and sends nobody to install-client for it.
  run = Zorvan({"diagnose", "--json"});
  EXPECT_EQ(run.Json()["cause"], "settings-unclear") << run.out;
  EXPECT_EQ(run.Json()["reason"].get<std::string>().rfind(
                "Строка 2 файла /etc/default/epoptes-client («  SERVER=$(cat /etc/teacher)») задаёт SERVER или PORT "
                "так, что её нельзя безопасно закомментировать. Исправьте файл вручную", 0),
            0u) << run.out;
  EXPECT_EQ(ReadFile(paths::kClientSettings), unclear);
  EXPECT_TRUE(StandinLog().empty());
}

// /etc/hosts read-only (a read-only bind mount): pointing the pupil at a new teacher fails before
// the certificate is moved aside or the new address recorded, and pointing it at the teacher whose
// entry is already there does not write the file at all, so it works. A file system too full for
// the rewritten copy is found out only when writing: the certificate and the record are put back.
TEST_F(Commands, ReadOnlyHostsKeepsTheCertificateAndTheRecord) {
  const char* const readOnly = "mount --bind /etc/hosts /etc/hosts && mount -o remount,bind,ro /etc/hosts";
  const char* const full = "mkdir -p /tmp/full && mount -t tmpfs -o size=64k full /tmp/full && cp /etc/hosts /tmp/full/hosts"
                           " && ln -sf /tmp/full/hosts /etc/hosts && { dd if=/dev/zero of=/tmp/full/filler bs=4k 2>/dev/null; true; }";
  const std::string readOnlyReason = "Не удалось записать адрес в /etc/hosts: Read-only file system";
  struct Case {
    const char* name;
    const char* arrange;
    bool pupil;           // pointed at 192.0.2.1 before
    const char* address;  // asked for
    std::string reason;   // empty: it works
    const char* hosts;    // instead of the pupil's own
  };
  for (const Case& c :
       {Case{"new teacher", readOnly, true, "192.0.2.50", readOnlyReason, nullptr},
        Case{"same teacher", readOnly, true, "192.0.2.1", "", nullptr},
        Case{"entry there, client not installed", readOnly, false, "192.0.2.1", "", nullptr},
        Case{"another line naming SERVER", readOnly, true, "192.0.2.1",
             "Не удалось убрать имя SERVER из строки 1 файла /etc/hosts («10.0.0.9 old SERVER»), где оно указывает на "
             "адрес 10.0.0.9: Read-only file system",
             "10.0.0.9 old SERVER\n127.0.1.1 pc7\n192.0.2.1 SERVER\n"},
        Case{"new teacher, no room", full, true, "192.0.2.50", "Не удалось записать адрес в /etc/hosts: No space left on device",
             nullptr}}) {
    SetUp();
    PupilOf("192.0.2.1");
    if (!c.pupil) {
      SetClientProof(Proof::Absent);
      SetCertificate(false);
      WriteFile(paths::kIp, "");
    }
    if (c.hosts) WriteFile(paths::kHosts, c.hosts);
    const auto hosts = ReadFile(paths::kHosts);
    ClearStandinLog();
    ASSERT_EQ(system(c.arrange), 0) << c.name;
    const Ran run = Zorvan({"install-client", c.address, "--json"});
    EXPECT_EQ(ReadFile(paths::kHosts), hosts) << c.name;
    ASSERT_EQ(system("umount /etc/hosts 2>/dev/null; if [ -L /etc/hosts ]; then cp --remove-destination /tmp/full/hosts "
                     "/etc/hosts; umount /tmp/full; fi"), 0) << c.name;
    EXPECT_EQ(run.status, c.reason.empty() ? 0 : 1) << c.name << run.out;
    if (!c.reason.empty()) {
      EXPECT_EQ(run.Json()["reason"], c.reason) << c.name;
      EXPECT_EQ(ReadFile(zorvan::epoptes::kCertificate), "certificate of 192.0.2.1\n") << c.name;
      EXPECT_FALSE(Exists("/etc/epoptes/server.crt.old")) << c.name;
      EXPECT_EQ(ReadFile(paths::kIp), "192.0.2.1") << c.name;
      EXPECT_TRUE(StandinLog().empty()) << c.name;
      EXPECT_EQ(Zorvan({"status", "--json"}).Json()["client"]["installed"], true) << c.name;
      EXPECT_EQ(run.Json()["changed"], false) << c.name;
    } else {
      EXPECT_EQ(run.Json()["status"]["client"]["installed"], true) << c.name;
      EXPECT_EQ(ReadFile(paths::kIp), "192.0.2.1") << c.name;
    }
  }
}

// Where systemd runs, whatever changes what the client connects to restarts it (socat keeps the
// address it looked up): after the fetch, and never with a certificate that is not the teacher's.
TEST_F(Commands, TheClientIsRestartedWhereSystemdRuns) {
  ASSERT_EQ(system("mkdir -p /run/systemd/system"), 0);
  const std::string restart = "systemctl [restart] [epoptes-client]";
  Ran run = Zorvan({"install-client", "192.0.2.1"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> expected(std::begin(kInstallTools), std::end(kInstallTools));
  expected.push_back(restart);
  EXPECT_EQ(StandinLog(), expected);

  PupilOf("192.0.2.1");
  WriteFile(paths::kClientSettings, "SERVER=192.0.2.9\n");
  run = Zorvan({"install-client", "192.0.2.1"});
  EXPECT_EQ(StandinLog(), expected);

  ClearStandinLog();
  EXPECT_EQ(Zorvan({"install-client", "192.0.2.1"}).status, 0);
  EXPECT_TRUE(StandinLog().empty()) << "nothing to do restarts nothing";

  PupilOf("192.0.2.1");
  SetStandinFails("epoptes-client", true);
  EXPECT_EQ(Zorvan({"install-client", "192.0.2.7"}).status, 1);
  EXPECT_EQ(StandinLog(), std::vector<std::string>(std::begin(kInstallTools), std::end(kInstallTools)));
  SetStandinFails("epoptes-client", false);

  PupilOf("192.0.2.1");
  WriteFile(kTeacherCertificateFile, test_certificates::kTeacher);
  SetShownCertificate(test_certificates::kOther);
  EXPECT_EQ(Zorvan({"install-client", "192.0.2.7", "--certificate", kTeacherCertificateFile}).status, 1);
  EXPECT_EQ(StandinLog(), std::vector<std::string>(std::begin(kInstallTools), std::end(kInstallTools)));
  Remove("/run/systemd");
}

std::string Paragraph(const char* package, const char* state) {
  return std::string("\nPackage: ") + package + "\nStatus: " + state + "\nArchitecture: amd64\nVersion: 1\n";
}

// apt's marks as it leaves them for a package it brought as a recommendation.
std::string AutoInstalled(const char* package) {
  return std::string("\nPackage: ") + package + "\nArchitecture: amd64\nAuto-Installed: 1\n";
}

// A removal cut after dpkg took epoptes-client away (the record already emptied) leaves only the
// packages it takes with it: the next run is not "nothing to do". x11vnc and tigervnc-viewer are
// the client part's only where something shows that part was here (epoptes-client known to dpkg,
// config-files included; the address record; apt's mark that it brought them): by hand they
// are the school's own. Triggers left pending are finished where the part was; other packages'
// unfinished work (a package left unconfigured) is not the part: nothing to remove, also for
// --check.
TEST_F(Commands, RemovalCutShortIsFinishedByTheNextRun) {
  const std::string status = ReadFile(paths::kDpkgStatus);
  const std::string extendedStates = ReadFile(paths::kAptExtendedStates);
  const std::string finish = "dpkg [--force-confdef] [--force-confold] [--configure] [-a]";
  const std::vector<std::string> client = {"apt [-y] [remove] [epoptes-client]", "apt [-y] [remove] [tigervnc-viewer]",
                                           "apt [-y] [remove] [x11vnc]", "apt [-y] [autoremove]"};
  const std::vector<std::string> server = {"room-repository [remove]", "apt [-y] [remove] [epoptes]",
                                           "apt [-y] [autoremove]"};
  const std::string clientGone = Paragraph("epoptes-client", "deinstall ok config-files");
  const struct {
    const char* name;
    std::string statusTail;  // appended to dpkg's status file
    std::string marks;       // appended to apt's extended_states
    const char* record;      // the address record
    bool journal;            // a trigger left pending in dpkg's journal
    std::vector<std::string> args, tools;
    bool finishedFirst;  // dpkg's completion step before the tools
  } cases[] = {
      {"x11vnc left", clientGone + Paragraph("x11vnc", "install ok installed"), "", "", false, {"remove-client"},
       client, false},
      {"tigervnc-viewer left unpacked", clientGone + Paragraph("tigervnc-viewer", "install ok unpacked"), "", "", false,
       {"remove-client"}, {"dpkg [--force-remove-reinstreq] [--remove] [tigervnc-viewer]", finish, client[0],
                           client[1], client[2], client[3]}, false},
      {"x11vnc removed already", clientGone + Paragraph("x11vnc", "deinstall ok config-files"), "", "", false,
       {"remove-client"}, {}, false},
      {"x11vnc by hand, no client part ever", Paragraph("x11vnc", "install ok installed"), "", "", false,
       {"remove-client"}, {}, false},
      {"x11vnc by hand, epoptes-client purged long ago",
       Paragraph("epoptes-client", "purge ok not-installed") + Paragraph("x11vnc", "install ok installed"), "", "",
       false, {"remove-client"}, {}, false},
      {"x11vnc brought by apt", Paragraph("x11vnc", "install ok installed"), AutoInstalled("x11vnc"), "", false,
       {"remove-client"}, {client[0], client[2], client[3]}, false},
      {"x11vnc by hand, the record left", Paragraph("x11vnc", "install ok installed"), "", "192.0.2.1", false,
       {"remove-client"}, client, false},
      {"a trigger pending after the client part went", clientGone, "", "", true, {"remove-client"}, client, true},
      {"a trigger pending, no client part ever", "", "", "", true, {"remove-client"}, {}, false},
      {"a trigger pending after the server part went", Paragraph("epoptes", "deinstall ok config-files"), "", "",
       true, {"remove-server"}, server, true},
      {"a trigger pending, no server part ever", "", "", "", true, {"remove-server"}, {}, false},
      {"another package unconfigured", Paragraph("fixture-waiting", "install ok unpacked"), "", "", false,
       {"remove-client"}, {}, false},
      {"another package unconfigured, the server part gone", Paragraph("fixture-waiting", "install ok unpacked"), "",
       "", false, {"remove-server"}, {}, false},
  };
  for (const auto& c : cases) {
    SetUp();
    WriteFile(paths::kDpkgStatus, status + c.statusTail);
    WriteFile(paths::kAptExtendedStates, extendedStates + c.marks);
    WriteFile(paths::kIp, c.record);
    if (c.journal) {
      WriteFile("/var/lib/dpkg/updates/0000", "Package: man-db\nStatus: install ok triggers-pending\n"
                                              "Architecture: amd64\nVersion: 2.11.2-2\nTriggers-Pending: /usr/share/man\n");
    }
    ClearStandinLog();
    std::vector<std::string> args = c.args;
    args.push_back("--check");
    args.push_back("--json");
    const Ran check = Zorvan(args);
    EXPECT_EQ(check.status, 0) << c.name << check.err;
    EXPECT_EQ(check.Json()["changed"], !c.tools.empty()) << c.name;
    const Ran run = Zorvan(c.args);
    std::vector<std::string> expected = c.tools;
    if (c.finishedFirst) expected.insert(expected.begin(), finish);
    EXPECT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_EQ(StandinLog(), expected) << c.name;
    EXPECT_EQ(run.out.find("нечего") != std::string::npos, c.tools.empty()) << c.name << run.out;
    // Done or nothing to do, the next run has nothing to do.
    ClearStandinLog();
    const Ran again = Zorvan({c.args[0], "--json"});
    EXPECT_EQ(again.Json()["changed"], false) << c.name << again.out;
    EXPECT_TRUE(StandinLog().empty()) << c.name;
  }
  WriteFile(paths::kDpkgStatus, status);
  WriteFile(paths::kAptExtendedStates, extendedStates);
  Remove("/var/lib/dpkg/updates/0000");
}

// A cut in a maintainer script before the package was in place leaves it half installed, and apt
// and dpkg refuse to remove it: it is removed with dpkg's --force-remove-reinstreq first, and a
// removal that still leaves it fails naming it, never "успешно".
TEST_F(Commands, RemovalThatLeavesThePartFailsNamingIt) {
  const std::string status = ReadFile(paths::kDpkgStatus);
  const struct {
    const char* command;
    const char* package;
    std::string reason;
  } cases[] = {
      {"remove-client", "epoptes-client",
       "Не удалено: пакет epoptes-client (состояние dpkg: half-installed)."},
      {"remove-server", "epoptes", "Не удалено: пакет epoptes (состояние dpkg: half-installed)."},
  };
  for (const auto& c : cases) {
    SetUp();
    WriteFile(paths::kDpkgStatus, status + Paragraph(c.package, "install reinstreq half-installed"));
    // dpkg's refusal as apt passes it on.
    WriteFile("/tmp/standin-apt-says", std::string("dpkg: error processing package ") + c.package +
                                           " (--remove):\n package is in a very bad inconsistent state; you should\n"
                                           " reinstall it before attempting a removal\n"
                                           "E: Sub-process /usr/bin/dpkg returned an error code (1)\n");
    for (int run = 0; run < 2; ++run) {
      ClearStandinLog();
      const Ran removal = Zorvan({c.command, "--json"});
      EXPECT_EQ(removal.status, 1) << c.command << removal.out;
      const json j = removal.Json();
      EXPECT_EQ(j["ok"], false) << c.command;
      EXPECT_EQ(j["changed"], true) << c.command;
      EXPECT_EQ(j["reason"].get<std::string>().substr(0, c.reason.size()), c.reason) << j["reason"];
      const std::vector<std::string> log = StandinLog();
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log[0], std::string("dpkg [--force-remove-reinstreq] [--remove] [") + c.package + "]") << c.command;
    }
  }
  WriteFile(paths::kDpkgStatus, status);
}

const char* const kLogFile = "/var/log/zorvan.log";

// What the log gained since `before` (its length then).
std::string LogSince(size_t before) {
  const std::string log = ReadFile(kLogFile);
  return log.size() >= before ? log.substr(before) : log;
}

TEST_F(Commands, UnfinishedDpkgWorkIsFinishedFirstByEveryOperation) {
  const std::string finish = "dpkg [--force-confdef] [--force-confold] [--configure] [-a]";
  // The client the cut left unpacked goes first, so its apt brings what it recommends.
  const std::string afresh = "dpkg [--force-remove-reinstreq] [--remove] [epoptes-client]";
  const struct {
    std::vector<std::string> args;
    void (*prepare)();
    std::vector<std::string> tools;  // after the completion step
  } cases[] = {
      {{"install-server"}, [] {},
       {"dpkg [-i] [/opt/zorvan/deb/epoptes-server.deb]", "apt [-y] [install] [-f]", "room-repository [make]"}},
      {{"remove-server"}, [] { SetServerProof(Proof::File); },
       {"room-repository [remove]", "apt [-y] [remove] [epoptes]", "apt [-y] [autoremove]"}},
      {{"install-client", "192.0.2.1"}, [] {},
       {"apt [-y] [install] [--install-recommends] [/opt/zorvan/deb/epoptes-client.deb]", "epoptes-client [-c]"}},
      {{"remove-client"}, [] { SetClientInstalled(); },
       {"apt [-y] [remove] [epoptes-client]", "apt [-y] [remove] [tigervnc-viewer]", "apt [-y] [remove] [x11vnc]",
        "apt [-y] [autoremove]"}},
  };
  for (const auto& c : cases) {
    SetUp();
    c.prepare();
    SetDpkgUnfinished(true);
    ClearStandinLog();
    const size_t before = ReadFile(kLogFile).size();
    const Ran run = Zorvan(c.args);
    EXPECT_EQ(run.status, 0) << c.args[0] << run.err;
    std::vector<std::string> expected = {finish};
    // So also for the removal: apt and dpkg refuse to remove a half-installed package.
    if (c.args[0] == "install-client" || c.args[0] == "remove-client") expected.insert(expected.begin(), afresh);
    expected.insert(expected.end(), c.tools.begin(), c.tools.end());
    EXPECT_EQ(StandinLog(), expected) << c.args[0];
    EXPECT_FALSE(Exists("/var/lib/dpkg/updates/0000")) << c.args[0];
    // Its output goes where the tools' goes: standard error and the log.
    EXPECT_NE(run.err.find("Setting up epoptes-client (stand-in) ..."), std::string::npos) << run.err;
    const std::string logged = LogSince(before);
    EXPECT_NE(logged.find(" " + c.args[0] + " (командная строка) ===\nSetting up epoptes-client (stand-in) ..."),
              std::string::npos)
        << logged;
  }
}

TEST_F(Commands, FailedCompletionStopsTheOperationWithDpkgsReason) {
  SetDpkgUnfinished(true);
  SetStandinFails("dpkg", true);
  const Ran run = Zorvan({"install-client", "192.0.2.1", "--json"});
  EXPECT_EQ(run.status, 1);
  const json j = run.Json();
  EXPECT_EQ(j["message"], "Установка КЛИЕНТСКОЙ ЧАСТИ прервана!");
  EXPECT_EQ(j["reason"],
            "Не удалось завершить прерванную ранее работу с пакетами (dpkg --configure -a): dpkg не смог обработать "
            "пакет epoptes-client: «installed epoptes-client package post-installation script subprocess returned "
            "error exit status 1». Подробности: /var/log/zorvan.log");
  EXPECT_EQ(StandinLog(), (std::vector<std::string>{"dpkg [--force-remove-reinstreq] [--remove] [epoptes-client]",
                                                    "dpkg [--force-confdef] [--force-confold] [--configure] [-a]"}));
  EXPECT_TRUE(Exists("/var/lib/dpkg/updates/0000"));
}

// A cut left the client half-installed in dpkg's journal: status does not count it, and the same
// command run again installs it (nothing is taken for done).
TEST_F(Commands, StatusSeesThePackageTheJournalLeftUnfinished) {
  PupilOf("192.0.2.1");
  SetDpkgUnfinished(true);
  Ran run = Zorvan({"status", "--json"});
  EXPECT_EQ(run.Json()["client"]["installed"], false);
  EXPECT_EQ(run.Json()["client"]["package"], false);
  run = Zorvan({"install-client", "192.0.2.1", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Json()["changed"], true);
  EXPECT_EQ(run.Json()["status"]["client"]["installed"], true);
  const std::vector<std::string> tools = StandinLog();
  ASSERT_GE(tools.size(), 2u);
  EXPECT_EQ(tools[0], "dpkg [--force-remove-reinstreq] [--remove] [epoptes-client]");
  EXPECT_EQ(tools[1], "dpkg [--force-confdef] [--force-confold] [--configure] [-a]");
}

// apt without its sources, as the real one says it: the reason names the host and the log, not
// the teacher; with --quiet nothing reaches standard error but the log has apt's lines.
TEST_F(Commands, FailureNamesTheUnreachableSourceAndTheLog) {
  const std::string says =
      "E: Failed to fetch http://deb.debian.org/debian/pool/main/x/x11vnc/x11vnc_0.9.16-9_amd64.deb  Temporary "
      "failure resolving 'deb.debian.org'\n"
      "E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?\n";
  WriteFile("/tmp/standin-apt-says", says);
  for (const bool quiet : {false, true}) {
    const size_t before = ReadFile(kLogFile).size();
    std::vector<std::string> args = {"install-client", "192.0.2.1", "--json"};
    if (quiet) args.push_back("--quiet");
    const Ran run = Zorvan(args);
    EXPECT_EQ(run.status, 1);
    const json j = run.Json();
    EXPECT_EQ(j["reason"],
              "Источник пакетов deb.debian.org недоступен: нужные пакеты не загружены. Источники пакетов этого "
              "компьютера должны быть доступны. Подробности: /var/log/zorvan.log");
    EXPECT_EQ(quiet ? std::string::npos : 0u, run.err.find(says)) << run.err;
    if (quiet) {
      EXPECT_EQ(run.err, "");
    }
    const std::string logged = LogSince(before);
    EXPECT_NE(logged.find(" install-client (командная строка) ===\n" + says), std::string::npos) << logged;
  }
  const mode_t mode = Mode(kLogFile);
  EXPECT_EQ(mode, 0640u);
}

// /var/log full (a tiny file system there, filled): the log cannot be written, yet apt's words
// still give the reason, which says the log was not written, and still reach standard error.
TEST_F(Commands, FullLogKeepsTheToolsWordsForTheReason) {
  const std::string says =
      "E: Failed to fetch http://deb.debian.org/debian/pool/main/x/x11vnc/x11vnc_0.9.16-9_amd64.deb  Temporary "
      "failure resolving 'deb.debian.org'\n"
      "E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?\n";
  WriteFile("/tmp/standin-apt-says", says);
  ASSERT_EQ(system("mount -t tmpfs -o size=64k zorvan-full-log /var/log && "
                   "{ dd if=/dev/zero of=/var/log/filler bs=4k 2>/dev/null; true; }"), 0);
  const Ran run = Zorvan({"install-client", "192.0.2.1", "--json"});
  const bool logWritten = Exists(kLogFile) && ReadFile(kLogFile).find("x11vnc") != std::string::npos;
  ASSERT_EQ(system("umount /var/log"), 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(logWritten);
  EXPECT_EQ(run.Json()["reason"],
            "Источник пакетов deb.debian.org недоступен: нужные пакеты не загружены. Источники пакетов этого "
            "компьютера должны быть доступны. Не удалось записать журнал /var/log/zorvan.log: No space left on device.");
  EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
}

// An Astra Linux desktop's session (Russian messages asked for, as LANGUAGE asks even over a C
// locale): the tools Zorvan reads are started with their messages untranslated.
TEST_F(Commands, ToolsRunWithTheirMessagesUntranslated) {
  WriteFile("/tmp/standin-during", "#!/bin/sh\necho \"$LC_ALL|$LANGUAGE\" > /tmp/locale-seen\n", 0755);
  setenv("LANGUAGE", "ru_RU:ru", 1);
  setenv("LANG", "ru_RU.UTF-8", 1);
  const Ran run = Zorvan({"install-server"});
  unsetenv("LANGUAGE");
  setenv("LANG", "C.UTF-8", 1);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile("/tmp/locale-seen"), "C.UTF-8|C\n");
}

// adduser of a name with no account behind it, with the real adduser and a Russian session: the
// reason is adduser's cause, and the name is neither kept on the list nor shown by status.
TEST_F(Commands, AddUserOfNoAccountGivesAddusersCauseAndKeepsNoName) {
  SetServerProof(Proof::File);
  const std::string standin = ReadFile("/usr/local/sbin/adduser");
  WriteFile("/usr/local/sbin/adduser", "#!/bin/sh\nexec /usr/sbin/adduser \"$@\"\n", 0755);
  WriteFile(paths::kUsers, "ivanov\n");
  setenv("LANGUAGE", "ru", 1);
  const Ran run = Zorvan({"add-user", "nosuch", "nobody", "--json"});
  unsetenv("LANGUAGE");
  const Ran status = Zorvan({"status"});
  WriteFile("/usr/local/sbin/adduser", standin, 0755);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const json j = run.Json();
  EXPECT_EQ(j["message"],
            "Не удалось добавить пользователя nosuch в группу epoptes!\nПользователь nobody добавлен в группу epoptes!");
  EXPECT_EQ(j["reason"],
            "Учётной записи nosuch нет на этом компьютере (adduser: «The user `nosuch' does not exist.»). "
            "Подробности: /var/log/zorvan.log");
  EXPECT_EQ(ReadFile(paths::kUsers), "ivanov\nnobody\n");
  EXPECT_EQ(j["status"]["server"]["accounts"], json({"ivanov", "nobody"}));
  EXPECT_NE(status.out.find("Пользователи, добавленные в группу epoptes: ivanov, nobody\n"), std::string::npos)
      << status.out;
}

TEST_F(Commands, UsageErrorsRecordAndRunNothing) {
  const std::vector<std::vector<std::string>> bad = {
      {"install-client", "1.2.3.4 evil"}, {"install-client", "1.2.3.4", "extra"}, {"add-user", "--", "--system"},
      {"add-user", ""}, {"frobnicate"}, {"status", "--json", "--json"}, {},
      // A line break would make several names of one in the account list.
      {"add-user", "--", "nosuch\nroot2"}, {"add-user", "ivanov\r", "--json"},
      // --json anywhere before "--" counts, also after the error it answers.
      {"--bogus", "--json", "status"}, {"--quiet", "--quiet", "--json", "remove-client"}};
  for (const auto& args : bad) {
    const Ran run = Zorvan(args.empty() ? std::vector<std::string>{"--"} : args);
    EXPECT_EQ(run.status, 2) << (args.empty() ? "--" : args[0]);
    // With --json even a usage error is one object on standard output.
    if (std::find(args.begin(), args.end(), "--json") != args.end()) {
      EXPECT_EQ(run.Json()["ok"], false);
    } else {
      EXPECT_NE(run.err.find("zorvan --help"), std::string::npos) << run.err;
    }
  }
  EXPECT_EQ(ReadFile(paths::kIp), "");
  EXPECT_EQ(ReadFile(paths::kUsers), "");
  EXPECT_EQ(ReadFile(paths::kHosts), kHosts);
  EXPECT_TRUE(StandinLog().empty());
}

TEST_F(Commands, RootAndAstraLinuxAreChecked) {
  Ran run = Zorvan({"install-server", "--json"}, kNobody);
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.Json()["ok"], false);
  run = Zorvan({"status", "--json"}, kNobody);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Json()["astra"], true);
  // The launcher needs no rights for reading, and passes the arguments on.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--json"}, {"--json", "status"}}) {
    run = Zorvan(args, kNobody, "/usr/bin/zorvan");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.Json()["astra"], true);
  }
  // A command off a terminal, or asked for JSON, gets the program's own answer, not pkexec's.
  run = Zorvan({"install-server", "--json"}, kNobody, "/usr/bin/zorvan");
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  EXPECT_EQ(run.Json()["ok"], false);
  run = Zorvan({"remove-client"}, kNobody, "/usr/bin/zorvan");
  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_EQ(run.err, "Для этой команды нужны права root: запустите её через sudo или от имени root.\n");
  EXPECT_EQ(Zorvan({"--version"}, kNobody, "/usr/bin/zorvan").out, "Zorvan 1.23.6.5\n");
  EXPECT_EQ(Zorvan({"install-client", "192.0.2.1", "extra"}, "", "/usr/bin/zorvan").status, 2);

  Remove("/etc/astra_version");
  run = Zorvan({"remove-client"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "Необходима ОС Astra Linux!\n");
  EXPECT_EQ(Zorvan({"status", "--json"}).Json()["astra"], false);
  EXPECT_TRUE(StandinLog().empty());
}

TEST_F(Commands, UnreadableRecordIsAMessageNotACrash) {
  PupilOf("192.0.2.1");
  Remove(paths::kIp);
  Ran run = Zorvan({"status"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Не удалось открыть файл /opt/zorvan/ip.txt: No such file or directory.\n");
  run = Zorvan({"remove-client", "--json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.Json()["message"], "Не удалось открыть файл /opt/zorvan/ip.txt: No such file or directory.");
  EXPECT_EQ(run.Json()["status"], nullptr);
  EXPECT_TRUE(StandinLog().empty());

  // A record that cannot be read stops the operation while it has only read: nothing changed.
  struct Case {
    std::vector<std::string> args;
    const char* record;
    bool pupil, teacher;
  };
  for (const Case& c : {Case{{"remove-client", "--json"}, paths::kIp, true, false},
                        Case{{"install-client", "192.0.2.7", "--json"}, paths::kIp, true, false},
                        Case{{"install-client", "192.0.2.7", "--json"}, paths::kIp, false, false},
                        Case{{"remove-server", "--json"}, paths::kUsers, false, true}}) {
    FreshComputer();
    WriteFile(paths::kHosts, kHosts);
    if (c.pupil) PupilOf("192.0.2.1");
    if (c.teacher) SetServerProof(Proof::File);
    const std::string hosts = ReadFile(paths::kHosts);
    Remove(c.record);
    run = Zorvan(c.args);
    EXPECT_EQ(run.status, 1) << c.args[0] << run.err;
    EXPECT_EQ(run.Json()["changed"], false) << c.args[0] << c.pupil;
    EXPECT_EQ(ReadFile(paths::kHosts), hosts) << c.args[0];
    EXPECT_TRUE(StandinLog().empty()) << c.args[0];
  }
}

// Dispositions survive exec: started with SIGCHLD ignored, the program would get ECHILD for the
// writer of an in-place edit (a bind-mounted /etc/hosts) and refuse what it had written.
TEST_F(Commands, IgnoredSigchldDoesNotFailAnInPlaceEdit) {
  ASSERT_EQ(system("mount --bind /etc/hosts /etc/hosts"), 0);
  const Ran run = Zorvan({"--ignore-signal=CHLD", kProgram, "install-client", "192.0.2.1"}, "", "/usr/bin/env");
  ASSERT_EQ(system("umount /etc/hosts"), 0);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!" + RoomSilent() + "\n");
  EXPECT_EQ(ReadFile(paths::kHosts), "127.0.0.1 localhost\n127.0.1.1 pc7\n192.0.2.1 SERVER\n\n::1 ip6-localhost ip6-loopback\n");
}

TEST_F(Commands, AnotherCopyAtWorkGivesBusyAndChangesNothing) {
  // The frame's own lock, as a running window or command holds it during an operation.
  zorvan::OperationLock held(paths::kLock);
  ASSERT_FALSE(held.busy());
  SetServerProof(Proof::File);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"install-client", "192.0.2.1"}, {"remove-server"}, {"add-user", "ivanov"}, {"remove-client"}}) {
    const Ran run = Zorvan(args);
    EXPECT_EQ(run.status, 3) << args[0];
    EXPECT_EQ(run.err, "Другая копия программы уже выполняет установку или удаление.\n"
                       "Дождитесь её завершения и повторите действие.\n") << args[0];
  }
  // Nothing to do is judged under the lock, so even an installed part waits its turn.
  const Ran json = Zorvan({"install-server", "--json"});
  EXPECT_EQ(json.status, 3);
  EXPECT_EQ(json.Json()["changed"], false);
  EXPECT_TRUE(StandinLog().empty());
  EXPECT_EQ(ReadFile(paths::kUsers), "");
  EXPECT_EQ(ReadFile(paths::kHosts), kHosts);
}

// Whatever an account without rights holds, the old folder or the lock's own file (which it
// cannot open), no operation is kept out; a second root copy still is.
TEST_F(Commands, LockHeldByAnAccountWithoutRightsKeepsNoOperationOut) {
  for (const std::string& held : {std::string(paths::kInstallDir), std::string(paths::kLock)}) {
    FreshComputer();
    WriteFile(paths::kHosts, kHosts);
    Remove("/tmp/held");
    const pid_t holder = fork();
    if (holder == 0) {
      setpgid(0, 0);
      execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/flock",
            "--nonblock", held.c_str(), "/bin/sh", "-c", ": > /tmp/held; exec sleep 60", nullptr);
      _exit(127);
    }
    // Until it holds the lock, or has given up.
    int wstatus = 0;
    bool ended = false;
    for (int i = 0; i < 5000 && access("/tmp/held", F_OK) != 0 && !ended; ++i) {
      ended = waitpid(holder, &wstatus, WNOHANG) == holder;
      usleep(1000);
    }
    EXPECT_EQ(ended, held == paths::kLock) << held << ": only root may open the lock";
    Ran run = Zorvan({"install-server", "--json"});
    EXPECT_EQ(run.status, 0) << held << run.out << run.err;
    EXPECT_EQ(run.Json()["changed"], true) << held;
    {
      zorvan::OperationLock root(paths::kLock);
      ASSERT_FALSE(root.busy());
      EXPECT_EQ(Zorvan({"remove-server"}).status, 3) << held;
    }
    if (!ended) {
      kill(-holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
  }
}

TEST_F(Commands, StatusListsThePupilsConnectedToPort789) {
  SetServerProof(Proof::File);
  // Each pupil connects from its own loopback address.
  standins::Port789 daemon;
  EXPECT_EQ(Zorvan({"status", "--json"}).Json()["server"]["connected"], json::array());
  daemon.Connect(AF_INET, "127.0.0.1");
  daemon.Connect(AF_INET, "127.0.0.1");  // a second connection of the same pupil
  daemon.Connect(AF_INET, "127.0.0.7");
  daemon.Connect(AF_INET6, "::1");
  // A plain connection an account without rights holds, carrying nothing: no pupil.
  daemon.Hold("127.0.0.9");
  Ran run = Zorvan({"status", "--json"});
  EXPECT_EQ(run.Json()["server"]["connected"], json({"127.0.0.1", "127.0.0.7", "::1"})) << run.out;
  EXPECT_EQ(Zorvan({"status", "--json"}, kNobody).Json()["server"]["connected"], json({"127.0.0.1", "127.0.0.7", "::1"}));
  run = Zorvan({"status"});
  EXPECT_NE(run.out.find("Подключённые компьютеры обучающихся: 127.0.0.1, 127.0.0.7, ::1\n"), std::string::npos) << run.out;
}

// ---- the teacher's certificate, the check, and the teacher's own computer ----

using test_certificates::kOther;
using test_certificates::kOtherFingerprint;
using test_certificates::kTeacher;
using test_certificates::kTeacherFingerprint;

const char* const kTeacherFile = "/tmp/teacher.crt";
const char* const kRefused = "/etc/epoptes/server.crt.refused";

// Every file an operation could write, with whether it exists; a command that runs nothing
// leaves all of them as they were.
std::map<std::string, std::optional<std::string>> Files() {
  std::map<std::string, std::optional<std::string>> files;
  for (const char* path : {paths::kHosts, paths::kIp, paths::kUsers, paths::kInstallServerScript,
                           paths::kRemoveServerScript, paths::kInstallClientScript, paths::kRemoveClientScript,
                           zorvan::epoptes::kCertificate, "/etc/epoptes/server.crt.old", kRefused,
                           "/etc/epoptes/server.key", paths::kGroup, paths::kLog, paths::kClientSettings}) {
    files[path] = Exists(path) ? std::optional<std::string>(ReadFile(path)) : std::nullopt;
  }
  return files;
}

class Certificates : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    // The teacher's file as the role would read it: text around the block, CRLF line ends.
    std::string crlf;
    for (const char c : std::string("subject=CN = teacher\n") + kTeacher) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    WriteFile(kTeacherFile, crlf);
  }
  // A pupil of `address` holding `certificate`.
  void Holding(const std::string& address, const std::string& certificate) {
    PupilOf(address);
    WriteFile(zorvan::epoptes::kCertificate, certificate);
  }
};

TEST_F(Certificates, TheTeachersCertificateHeldIsNothingToDo) {
  Holding("192.0.2.1", kTeacher);
  const auto before = Files();
  for (const bool fromInput : {false, true}) {
    const Ran run = Zorvan({"install-client", "--certificate", fromInput ? "-" : kTeacherFile, "192.0.2.1", "--json"}, "",
                           kProgram, fromInput ? std::optional<std::string>(ReadFile(kTeacherFile)) : std::nullopt);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.Json()["changed"], false);
    EXPECT_EQ(run.Json()["message"],
              "КЛИЕНТСКАЯ ЧАСТЬ уже установлена и направлена к компьютеру учителя 192.0.2.1, ничего не изменено.");
  }
  EXPECT_TRUE(StandinLog().empty());
  EXPECT_EQ(Files(), before);
}

TEST_F(Certificates, AnotherCertificateHeldIsFetchedAgain) {
  Holding("192.0.2.1", kOther);
  SetShownCertificate(kTeacher);
  const Ran run = Zorvan({"install-client", "--certificate", kTeacherFile, "192.0.2.1", "--json"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.Json()["changed"], true);
  EXPECT_EQ(run.Json()["status"]["client"]["installed"], true);
  EXPECT_EQ(ReadFile(zorvan::epoptes::kCertificate), kTeacher);
  EXPECT_FALSE(Exists("/etc/epoptes/server.crt.old"));
  // The entry is right already: not written again.
  EXPECT_EQ(ReadFile(paths::kHosts), "127.0.0.1 localhost\n127.0.1.1 pc7\n192.0.2.1 SERVER\n\n::1 ip6-localhost\n");
  const std::vector<std::string> log = StandinLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "epoptes-client [-c]"), log.end());
}

TEST_F(Certificates, AnotherCertificateShownIsRefusedAndMovedAside) {
  SetShownCertificate(kOther);
  Ran run = Zorvan({"install-client", "--certificate", "-", "192.0.2.1", "--json"}, "", kProgram, std::string(kTeacher));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const json j = run.Json();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["changed"], true);
  EXPECT_EQ(j["message"], "Установка КЛИЕНТСКОЙ ЧАСТИ прервана!" + RoomSilent());
  EXPECT_EQ(j["reason"], std::string("Компьютер, отвечающий по адресу 192.0.2.1, показал другой сертификат, а не "
                                     "сертификат компьютера учителя (отпечаток SHA-256 показанного: ") +
                             kOtherFingerprint + "; сертификата учителя: " + kTeacherFingerprint +
                             "). Показанный сертификат перемещён в /etc/epoptes/server.crt.refused.");
  EXPECT_EQ(j["status"]["client"]["installed"], false);
  EXPECT_FALSE(Exists(zorvan::epoptes::kCertificate));
  EXPECT_EQ(ReadFile(kRefused), kOther);
  EXPECT_NE(Zorvan({"status"}).out.find("КЛИЕНТСКАЯ ЧАСТЬ: не установлена"), std::string::npos);

  // As text: the reason on standard error; the next run, the teacher answering, succeeds.
  run = Zorvan({"install-client", "192.0.2.1", "--certificate", kTeacherFile});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(kOtherFingerprint), std::string::npos) << run.err;
  SetShownCertificate(kTeacher);
  run = Zorvan({"install-client", "192.0.2.1", "--certificate", kTeacherFile});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(zorvan::epoptes::kCertificate), kTeacher);
}

TEST_F(Certificates, ACertificateThatIsNoneIsAUsageErrorBeforeAnythingRuns) {
  Holding("192.0.2.1", kOther);
  const auto before = Files();
  WriteFile("/tmp/two.crt", std::string(kTeacher) + kOther);
  WriteFile("/tmp/none.crt", "certificate of 192.0.2.1\n");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  for (const Case& c : {Case{{"/tmp/none.crt"}, std::nullopt}, Case{{"/tmp/two.crt"}, std::nullopt},
                        Case{{"/tmp/absent.crt"}, std::nullopt}, Case{{"-"}, std::string("")},
                        Case{{"-", "--json"}, std::string("-----BEGIN CERTIFICATE-----\nMIIB\n")}}) {
    std::vector<std::string> args = {"install-client", "192.0.2.7", "--certificate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran run = Zorvan(args, "", kProgram, c.input);
    EXPECT_EQ(run.status, 2) << c.args[0] << run.err;
    if (c.args.size() > 1) {
      EXPECT_NE(run.Json()["message"].get<std::string>().find("сертификат"), std::string::npos) << run.out;
    } else {
      EXPECT_NE(run.err.find("zorvan --help"), std::string::npos) << run.err;
    }
  }
  // Also for an account without rights: the argument is wrong before the rights count.
  EXPECT_EQ(Zorvan({"install-client", "192.0.2.7", "--certificate", "/tmp/none.crt"}, kNobody).status, 2);
  EXPECT_TRUE(StandinLog().empty());
  EXPECT_EQ(Files(), before);
}

// The check over a table of computers: the same decision, the same refusals, nothing run or written.
TEST_F(Certificates, CheckDecidesAsTheCommandWouldAndChangesNothing) {
  struct Case {
    const char* computer;
    std::vector<std::string> args;
    int status;
    bool changed;
    std::string message;
  };
  const std::string server = "СЕРВЕРНАЯ ЧАСТЬ", client = "КЛИЕНТСКАЯ ЧАСТЬ";
  const Case cases[] = {
      {"fresh", {"install-server"}, 0, true, server + " будет установлена (проверка: ничего не изменено)."},
      {"fresh", {"remove-server"}, 0, false, server + " не установлена, удалять нечего."},
      {"fresh", {"add-user", "ivanov"}, 1, false,
       server + " не установлена: пользователей добавляют в группу epoptes после её установки."},
      {"fresh", {"install-client", "192.0.2.1"}, 0, true,
       client + " будет установлена и направлена к компьютеру учителя 192.0.2.1 (проверка: ничего не изменено)." +
           RoomWould()},
      {"fresh", {"remove-client"}, 0, false, client + " не установлена, удалять нечего."},
      {"teacher", {"install-server"}, 0, false, server + " уже установлена, ничего не изменено."},
      {"teacher", {"remove-server"}, 0, true, server + " будет удалена (проверка: ничего не изменено)."},
      {"teacher", {"add-user", "member", "ivanov"}, 0, true,
       "Пользователь member уже в группе epoptes, ничего не изменено.\n"
       "Пользователь ivanov будет добавлен в группу epoptes (проверка: ничего не изменено)."},
      {"teacher", {"add-user", "member"}, 0, false, "Пользователь member уже в группе epoptes, ничего не изменено."},
      {"teacher", {"install-client", "192.0.2.1"}, 1, false, "Установка КЛИЕНТСКОЙ ЧАСТИ прервана!"},
      {"pupil", {"install-client", "192.0.2.1"}, 0, false,
       client + " уже установлена и направлена к компьютеру учителя 192.0.2.1, ничего не изменено."},
      {"pupil", {"install-client", "192.0.2.1", "--certificate", kTeacherFile}, 0, false,
       client + " уже установлена и направлена к компьютеру учителя 192.0.2.1, ничего не изменено."},
      {"pupil of another", {"install-client", "192.0.2.1", "--certificate", kTeacherFile}, 0, true,
       client + " будет установлена и направлена к компьютеру учителя 192.0.2.1 (проверка: ничего не изменено)." +
           RoomWould()},
      {"pupil", {"install-client", "192.0.2.7"}, 0, true,
       client + " будет установлена и направлена к компьютеру учителя 192.0.2.7 (проверка: ничего не изменено)." +
           RoomWould("192.0.2.7")},
      {"pupil", {"remove-client"}, 0, true, client + " будет удалена (проверка: ничего не изменено)."},
  };
  Remove(paths::kLock);
  for (const Case& c : cases) {
    const std::string computer = c.computer;
    FreshComputer();
    WriteFile(paths::kHosts, kHosts);
    if (computer == "teacher") {
      SetServerProof(Proof::File);
      // The group's one member: "member".
      ASSERT_EQ(system("sed -i 's/^epoptes:\\([^:]*:[^:]*\\):.*/epoptes:\\1:member/' /etc/group"), 0);
    }
    if (computer == "pupil") Holding("192.0.2.1", kTeacher);
    if (computer == "pupil of another") Holding("192.0.2.1", kOther);
    const auto before = Files();
    std::vector<std::string> args = c.args;
    args.push_back("--check");
    const std::string shown = c.computer + std::string(": ") + c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    Ran run = Zorvan(args);
    EXPECT_EQ(run.status, c.status) << shown << run.err;
    EXPECT_EQ(c.status == 0 ? run.out : run.err.substr(0, c.message.size()), c.message + (c.status == 0 ? "\n" : ""))
        << shown;
    args.push_back("--json");
    run = Zorvan(args);
    EXPECT_EQ(run.status, c.status) << shown;
    EXPECT_EQ(run.Json()["changed"], c.changed) << shown;
    EXPECT_EQ(run.Json()["ok"], c.status == 0) << shown;
    EXPECT_TRUE(StandinLog().empty()) << shown;
    EXPECT_EQ(Files(), before) << shown;
  }
  // Not even the lock file is made: where there is none, no other copy holds it.
  EXPECT_FALSE(Exists(paths::kLock));
  // Refused as the command would be: without rights, and while another copy is at work.
  EXPECT_EQ(Zorvan({"install-server", "--check"}, kNobody).status, 4);
  zorvan::OperationLock held(paths::kLock);
  EXPECT_EQ(Zorvan({"remove-client", "--check"}).status, 3);
}

// On the teacher's computer epoptes-client -c would overwrite the certificate its daemon serves.
TEST_F(Certificates, InstallClientIsRefusedWhereTheServerPartIsInstalled) {
  SetServerProof(Proof::File);
  ::mkdir("/etc/epoptes", 0755);
  WriteFile(zorvan::epoptes::kCertificate, kTeacher);
  WriteFile("/etc/epoptes/server.key", "the teacher's key\n", 0600);
  WriteFile(paths::kIp, "192.0.2.1");
  const auto before = Files();
  for (const char* address : {"192.0.2.5", "127.0.0.1"}) {
    Ran run = Zorvan({"install-client", address});
    EXPECT_EQ(run.status, 1) << address;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Установка КЛИЕНТСКОЙ ЧАСТИ прервана!\n"
              "На этом компьютере установлена СЕРВЕРНАЯ ЧАСТЬ: КЛИЕНТСКАЯ ЧАСТЬ здесь не устанавливается, иначе "
              "epoptes-client -c перезапишет сертификат компьютера учителя /etc/epoptes/server.crt. Ничего не изменено.\n");
    run = Zorvan({"install-client", address, "--json", "--certificate", kTeacherFile});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.Json()["changed"], false);
    EXPECT_EQ(run.Json()["status"]["server"]["installed"], true);
  }
  EXPECT_TRUE(StandinLog().empty());
  EXPECT_EQ(Files(), before);
}

// ---- diagnose ----

class Diagnose : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    Remove(zorvan::paths::kClientSettings);
    SetGroupMembers("");
  }
  void TearDown() override {
    if (client_ > 0) {
      kill(client_, SIGKILL);
      waitpid(client_, nullptr, 0);
    }
    for (const std::string& package : unpacked_) {
      EXPECT_EQ(system(("/usr/bin/dpkg --purge --force-depends " + package + " >/dev/null 2>&1").c_str()), 0) << package;
    }
  }
  // `package` built with dpkg-deb and installed with the real dpkg (not the stand-in on PATH),
  // its dependency missing: dpkg leaves it unpacked and unconfigured.
  void Unpacked(const std::string& package) {
    const std::string tree = "/tmp/package-" + package;
    ASSERT_EQ(system(("mkdir -p " + tree + "/DEBIAN").c_str()), 0);
    WriteFile(tree + "/DEBIAN/control", "Package: " + package +
                                            "\nVersion: 1\nArchitecture: all\nMaintainer: Zorvan tests <tests@example.org>\n"
                                            "Depends: zorvan-missing-dependency\nDescription: left unconfigured\n");
    unpacked_.push_back(package);
    ASSERT_EQ(system(("dpkg-deb --build " + tree + " " + tree + ".deb >/dev/null && "
                      "! /usr/bin/dpkg -i " + tree + ".deb >/tmp/dpkg-unpacked.log 2>&1").c_str()), 0)
        << ReadFile("/tmp/dpkg-unpacked.log");
    ASSERT_NE(ReadFile("/tmp/dpkg-unpacked.log").find("dependency problems - leaving unconfigured"), std::string::npos)
        << ReadFile("/tmp/dpkg-unpacked.log");
  }
  std::vector<std::string> unpacked_;
  static void SetGroupMembers(const std::string& members) {
    std::string group;
    std::istringstream lines(ReadFile(paths::kGroup));
    for (std::string line; std::getline(lines, line);) {
      if (line.compare(0, 8, "epoptes:") == 0) line = line.substr(0, line.rfind(':') + 1) + members;
      group += line + "\n";
    }
    WriteFile(paths::kGroup, group);
  }
  // Root's epoptes-client as /proc shows socat after the script exec'd it, holding a connection
  // to `address`:789 (a process of its own, so the program finds the socket among its descriptors).
  void StartClient(const std::string& address) {
    client_ = fork();
    if (client_ == 0) {
      const std::string code = "import socket,time; s=socket.create_connection(('" + address +
                               "', 789)); open('/tmp/client-up','w').close(); time.sleep(60)";
      execl("/bin/bash", "bash", "-c", "exec -a socat python3 -c \"$0\" 'EXEC:bash -c \\\"exec -a epoptes-client sh\\\"'",
            code.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !Exists("/tmp/client-up"); ++i) usleep(10000);
    Remove("/tmp/client-up");
  }
  pid_t client_ = -1;
};

TEST_F(Diagnose, APupilWithoutTheClientPartIsToldSoInTextAndJson) {
  Ran run = Zorvan({"diagnose"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "КЛИЕНТСКАЯ ЧАСТЬ (пакет epoptes-client) не установлена. Установите её и направьте к компьютеру учителя: "
            "zorvan install-client АДРЕС_УЧИТЕЛЯ.\nКод причины: client-not-installed\n");
  run = Zorvan({"diagnose", "--json"}, kNobody);
  EXPECT_EQ(run.status, 1) << run.err;
  const json j = run.Json();
  EXPECT_EQ(j["command"], "diagnose");
  EXPECT_EQ(j["role"], "pupil");
  EXPECT_EQ(j["connected"], false);
  EXPECT_EQ(j["cause"], "client-not-installed");
  EXPECT_EQ(j["teacher"], nullptr);
  EXPECT_EQ(j["port"], 789);
  run = Zorvan({"diagnose", "--json"}, kNobody, "/usr/bin/zorvan");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.Json()["cause"], "client-not-installed");
  EXPECT_EQ(Zorvan({"diagnose", "--check"}).status, 2);
  EXPECT_EQ(Zorvan({"diagnose", "extra"}).status, 2);
  EXPECT_TRUE(StandinLog().empty());
}

TEST_F(Diagnose, APupilNamesTheFirstCauseOnTheWayToItsTeacher) {
  // This sandbox has loopback only: no route to a test address.
  PupilOf("192.0.2.1");
  Ran run = Zorvan({"diagnose", "--json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.Json()["cause"], "teacher-unreachable") << run.out;
  EXPECT_EQ(run.Json()["teacher"], "192.0.2.1");
  EXPECT_NE(run.Json()["reason"].get<std::string>().find("До компьютера учителя 192.0.2.1:789 нет маршрута"),
            std::string::npos) << run.out;

  // The teacher's address answers but nothing listens on 789.
  PupilOf("127.0.0.7");
  run = Zorvan({"diagnose", "--json"}, kNobody);
  EXPECT_EQ(run.Json()["cause"], "teacher-refused") << run.out;
  EXPECT_NE(run.Json()["reason"].get<std::string>().find("Компьютер 127.0.0.7 отвечает, но порт TCP 789 на нём закрыт"),
            std::string::npos) << run.out;

  // The client's own settings name another server, as Epoptes' manual sets a pupil up by hand.
  WriteFile(zorvan::paths::kClientSettings, "# The server\nSERVER=127.0.0.9\nWOL=g\n");
  run = Zorvan({"diagnose"});
  EXPECT_NE(run.out.find("Имя «127.0.0.9», к которому подключается epoptes-client (задано в строке 2"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Код причины: server-name-elsewhere\n"), std::string::npos) << run.out;
  // A value only running the file would tell: the line is named, not looked up.
  WriteFile(zorvan::paths::kClientSettings, "SERVER=$(cat /etc/teacher)\n");
  run = Zorvan({"diagnose", "--json"});
  EXPECT_EQ(run.Json()["cause"], "settings-unclear") << run.out;
  EXPECT_NE(run.Json()["reason"].get<std::string>().find("задано в строке 1 файла /etc/default/epoptes-client: "
                                                         "«SERVER=$(cat /etc/teacher)» так, что узнать его можно "
                                                         "только запустив файл"),
            std::string::npos) << run.out;
  // A name that resolves to nothing: the hosts file alone asked.
  WriteFile(zorvan::paths::kClientSettings, "SERVER=no-such-teacher.invalid\n");
  const std::string nsswitch = ReadFile("/etc/nsswitch.conf");
  WriteFile("/etc/nsswitch.conf", "hosts: files\n");
  run = Zorvan({"diagnose", "--json"});
  WriteFile("/etc/nsswitch.conf", nsswitch);
  EXPECT_EQ(run.Json()["cause"], "server-name-missing") << run.out;
  // Asked of a name server this computer has no route to, the resolver gives up at once.
  run = Zorvan({"diagnose", "--json"});
  EXPECT_EQ(run.Json()["cause"], "name-server-unanswered") << run.out;
  EXPECT_NE(run.Json()["reason"].get<std::string>().find("сервер имён (DNS) не ответил (Temporary failure in name resolution)"),
            std::string::npos) << run.out;
  EXPECT_TRUE(StandinLog().empty());
}

TEST_F(Diagnose, AConnectedPupilIsConnected) {
  PupilOf("127.0.0.7");
  standins::Port789 teacher;
  StartClient("127.0.0.7");
  for (const char* user : {"", kNobody}) {
    const Ran run = Zorvan({"diagnose", "--json"}, user);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.Json()["connected"], true) << run.out;
    EXPECT_EQ(run.Json()["cause"], nullptr);
  }
  EXPECT_EQ(Zorvan({"diagnose"}).out,
            "Компьютер подключён к компьютеру учителя 127.0.0.7:789: epoptes-client держит с ним живое соединение.\n");
  // Another port in the client's settings: its connection to 789 is not the one it makes.
  WriteFile(zorvan::paths::kClientSettings, "PORT=7890\n");
  const Ran run = Zorvan({"diagnose", "--json"});
  EXPECT_EQ(run.Json()["connected"], false);
  EXPECT_EQ(run.Json()["port"], 7890);
  EXPECT_EQ(run.Json()["cause"], "teacher-refused") << run.out;
}

TEST_F(Diagnose, TheTeachersComputerServesItsPupils) {
  SetServerProof(Proof::File);
  Ran run = Zorvan({"diagnose", "--json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.Json()["role"], "teacher");
  EXPECT_EQ(run.Json()["serving"], false);
  EXPECT_EQ(run.Json()["cause"], "daemon-not-running") << run.out;
  standins::Port789 daemon;
  EXPECT_EQ(Zorvan({"diagnose", "--json"}).Json()["cause"], "no-teacher-account");
  SetGroupMembers("ivanova");
  daemon.Connect(AF_INET, "127.0.0.11");
  daemon.Connect(AF_INET, "127.0.0.12");
  daemon.Hold("127.0.0.13");
  for (const char* user : {"", kNobody}) {
    run = Zorvan({"diagnose", "--json"}, user);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.Json()["serving"], true);
    EXPECT_EQ(run.Json()["cause"], nullptr);
    // Without the daemon's socket: the connections whose peer answers.
    EXPECT_EQ(run.Json()["connected"], json({"127.0.0.11", "127.0.0.12"})) << run.out;
    EXPECT_EQ(run.Json()["pupils_from"], "connections");
  }
  run = Zorvan({"diagnose"});
  EXPECT_NE(run.out.find("подключено сейчас: 2 (127.0.0.11, 127.0.0.12)"), std::string::npos) << run.out;
  EXPECT_EQ(Zorvan({"status", "--json"}).Json()["server"]["connected"], json({"127.0.0.11", "127.0.0.12"}));
}

// With the SERVER line gone the name goes to the name server, and one that never answers (a UDP
// socket on loopback that reads nothing, resolv.conf asking it for minutes) holds the diagnosis
// only as long as its bound; the sentence says the name server did not answer.
TEST_F(Diagnose, ASilentNameServerIsNamedWithinTheBound) {
  PupilOf("127.0.0.7");
  WriteFile(paths::kHosts, kHosts);
  const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.53", &at.sin_addr);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(system("mv /etc/resolv.conf /etc/resolv.conf.kept 2>/dev/null; "
                   "printf 'nameserver 127.0.0.53\\noptions timeout:30 attempts:5\\n' >/etc/resolv.conf"), 0);
  const auto t0 = std::chrono::steady_clock::now();
  const Ran run = Zorvan({"diagnose", "--json"}, kNobody);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(system("rm -f /etc/resolv.conf; mv /etc/resolv.conf.kept /etc/resolv.conf 2>/dev/null; true"), 0);
  close(silent);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.Json()["cause"], "name-server-unanswered") << run.out;
  EXPECT_NE(run.Json()["reason"].get<std::string>().find(
                "Имя «server», к которому подключается epoptes-client (по умолчанию: /etc/default/epoptes-client не "
                "задаёт SERVER), не находится в /etc/hosts, а сервер имён (DNS) не ответил за 3 с."),
            std::string::npos)
      << run.out;
  EXPECT_LT(seconds, 5.0);
}

// A package of another's that dpkg cannot configure (its dependency missing) is not the room's:
// the teacher still serves and the pupil is told its own cause, as install-client goes past it.
// Only the part's own package left unpacked is named.
TEST_F(Diagnose, AnotherPackageLeftUnconfiguredIsNotThePartsUnfinishedWork) {
  Unpacked("zorvan-fixture-other");
  SetServerProof(Proof::File);
  SetGroupMembers("ivanova");
  {
    standins::Port789 daemon;
    daemon.Connect(AF_INET, "127.0.0.11");
    Ran run = Zorvan({"diagnose", "--json"}, kNobody);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.Json()["serving"], true) << run.out;
    EXPECT_EQ(run.Json()["cause"], nullptr) << run.out;
    Unpacked("epoptes");
    run = Zorvan({"diagnose", "--json"}, kNobody);
    EXPECT_EQ(run.Json()["cause"], "packages-unfinished") << run.out;
    EXPECT_NE(run.Json()["reason"].get<std::string>().find("пакет epoptes установлен не до конца"), std::string::npos)
        << run.out;
  }
  ASSERT_EQ(system("/usr/bin/dpkg --purge --force-depends epoptes >/dev/null 2>&1"), 0);
  SetServerProof(Proof::Absent);

  // Nothing listens on the teacher's port.
  PupilOf("127.0.0.7");
  Ran run = Zorvan({"diagnose", "--json"}, kNobody);
  EXPECT_EQ(run.Json()["cause"], "teacher-refused") << run.out;
  Unpacked("epoptes-client");
  run = Zorvan({"diagnose", "--json"}, kNobody);
  EXPECT_EQ(run.Json()["cause"], "packages-unfinished") << run.out;
  EXPECT_NE(run.Json()["reason"].get<std::string>().find("пакет epoptes-client установлен не до конца"), std::string::npos)
      << run.out;
  EXPECT_TRUE(StandinLog().empty());
}

}  // namespace

int main(int argc, char** argv) {
  if (!standins::InsideSandbox()) return 2;
  testing::InitGoogleTest(&argc, argv);
  InstallStandins();
  return RUN_ALL_TESTS();
}

// The teacher's repository on the pupil: a computer at the teacher's address serving a key and an
// InRelease on port 8789 (python3's http.server in this sandbox, the address on its loopback).
// The source line and the key land where apt reads them, the client part comes from that source
// alone, another key shown later is refused with both fingerprints, a repository of another release
// is not used, and remove-client takes the source, the key and the lists away.
class Room : public Commands {
 protected:
  static constexpr const char* kServed = "/tmp/room-served";
  void SetUp() override {
    Commands::SetUp();
    ASSERT_EQ(system("ip addr add 192.0.2.1/32 dev lo 2>/dev/null; mkdir -p /tmp/room-served"), 0);
    WriteFile("/tmp/standin-real-apt-helper", "");
  }
  void TearDown() override { Stop(); }
  // The repository's key (armoured, as the role hands it over) and its release.
  void Serve(const std::string& armoured, const std::string& codename) {
    Stop();
    WriteFile("/tmp/room.asc", armoured);
    ASSERT_EQ(system("gpg --dearmor </tmp/room.asc >/tmp/room-served/zorvan-room.gpg 2>/dev/null"), 0);
    WriteFile(std::string(kServed) + "/InRelease", "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\nCodename: " +
                                                       codename + "\nArchitectures: " + Architecture() + " all\n");
    ASSERT_EQ(system("cd /tmp/room-served && { setsid python3 -m http.server --bind 192.0.2.1 8789 >/dev/null 2>&1 & "
                     "echo $! >/tmp/room-server.pid; } && for i in $(seq 50); do "
                     "python3 -c 'import socket; socket.create_connection((\"192.0.2.1\", 8789), 1)' 2>/dev/null && exit 0; "
                     "sleep 0.1; done; exit 1"),
              0);
  }
  void Stop() {
    if (system("test -e /tmp/room-server.pid && kill $(cat /tmp/room-server.pid); rm -f /tmp/room-server.pid") != 0) {
    }
  }
  static std::string Codename() {
    return Output(". /etc/os-release; printf %s \"${VERSION_CODENAME:-$VERSION_ID}\"");
  }
  static std::string Architecture() { return Output("/usr/bin/dpkg --print-architecture | tr -d '\\n'"); }
  static std::string Output(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
    if (p) pclose(p);
    return out;
  }
};

const char* const kRoomKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"
    "mDMEaySfCBYJKwYBBAHaRw8BAQdAny6D8EGDLPv8vblRlSwLOC4XNLkBzuND33UP\n"
    "qKoWjt20GVpvcnZhbiByb29tIGtleSAoZml4dHVyZSmIkAQTFggAOBYhBKZIZrKX\n"
    "yf1mL4AhAYkbmlpSoJAoBQJrJJ8IAhsDBQsJCAcCBhUKCQgLAgQWAgMBAh4BAheA\n"
    "AAoJEIkbmlpSoJAoJqABAPngYeI+odXQyYCB+uYLrSUAzkJ7HC6g8DQds5HIr56p\n"
    "AP9u2OSsL63GCY0JGxF1zbIK7ggK0mmpQ2JTLIK32+m7Bw==\n=DAwi\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";
const char* const kOtherRoomKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"
    "mDMEaySfyBYJKwYBBAHaRw8BAQdAdcr1G3TtPO7/ae0h1SSRtYiZJBUanLZkwm+S\n"
    "funKyJC0GVpvcnZhbiByb29tIGtleSAoYW5vdGhlcimIkAQTFggAOBYhBKRbp0Z4\n"
    "6RPTZIbJN6a23gVLTuMjBQJrJJ/IAhsDBQsJCAcCBhUKCQgLAgQWAgMBAh4BAheA\n"
    "AAoJEKa23gVLTuMjuZUBAMowjXfQhwHnunbUAkiChoXRYpj1oN619L1GZpr552Jp\n"
    "AP46SjwVwIO2Z0SutAGj6zsrhK6rRdGfJd+xhZ0vlsozDQ==\n=Z47f\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";
const char* const kRoomFingerprint = "A648 66B2 97C9 FD66 2F80 2101 891B 9A5A 52A0 9028";
const char* const kOtherRoomFingerprint = "A45B A746 78E9 13D3 6486 C937 A6B6 DE05 4B4E E323";
const char* const kRoomApt =
    "[-o] [Dir::Etc::SourceList=/etc/apt/sources.list.d/zorvan-room.list] [-o] "
    "[Dir::Etc::SourceParts=/var/lib/zorvan/lists/partial] [-o] [Dir::State::Lists=/var/lib/zorvan/lists]";

TEST_F(Room, SourceAndKeyPlacedThenAnotherKeyRefusedThenRemoved) {
  Serve(kRoomKey, Codename());
  Ran run = Zorvan({"install-client", "192.0.2.1", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Json()["message"], "Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!");
  EXPECT_EQ(ReadFile(paths::kRoomSource),
            "deb [signed-by=/etc/apt/keyrings/zorvan-room.gpg] http://192.0.2.1:8789/ ./\n");
  EXPECT_EQ(ReadFile(paths::kRoomKey), ReadFile("/tmp/room-served/zorvan-room.gpg"));
  EXPECT_EQ(Mode(paths::kRoomKey), 0644u);
  EXPECT_EQ(StandinLog(), (std::vector<std::string>{
                              "apt-get " + std::string(kRoomApt) + " [update]",
                              "apt " + std::string(kRoomApt) +
                                  " [-y] [install] [--install-recommends] [/opt/zorvan/deb/epoptes-client.deb]",
                              "epoptes-client [-c]"}));
  // apt's own trust store is left alone.
  EXPECT_FALSE(Exists("/etc/apt/trusted.gpg.d/zorvan-room.gpg"));

  // Another computer at the teacher's address, with another key: refused, the kept key stays.
  const std::string kept = ReadFile(paths::kRoomKey);
  Serve(kOtherRoomKey, Codename());
  Remove(zorvan::epoptes::kCertificate);
  ClearStandinLog();
  run = Zorvan({"install-client", "192.0.2.1", "--json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.Json()["reason"],
            std::string("Компьютер, отвечающий по адресу http://192.0.2.1:8789/, показал другой ключ репозитория пакетов, "
                        "а не ключ компьютера учителя (отпечаток показанного: ") +
                kOtherRoomFingerprint + "; ключа учителя: " + kRoomFingerprint +
                "). Ключ не принят, источник пакетов не добавлен.");
  EXPECT_EQ(ReadFile(paths::kRoomKey), kept);
  EXPECT_TRUE(StandinLog().empty());
  Serve(kRoomKey, Codename());

  run = Zorvan({"remove-client", "--check"});
  EXPECT_EQ(run.out, "КЛИЕНТСКАЯ ЧАСТЬ будет удалена (проверка: ничего не изменено).\nБудут удалены источник пакетов "
                     "/etc/apt/sources.list.d/zorvan-room.list и ключ /etc/apt/keyrings/zorvan-room.gpg.\n");
  EXPECT_TRUE(Exists(paths::kRoomSource));
  run = Zorvan({"remove-client"});
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* gone : {paths::kRoomSource, paths::kRoomKey, paths::kRoomLists, paths::kPupilRoom}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
}

TEST_F(Room, AnotherReleaseIsNotUsed) {
  Serve(kRoomKey, "another-release");
  const Ran run = Zorvan({"install-client", "192.0.2.1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!\nРепозиторий пакетов "
                     "компьютера учителя http://192.0.2.1:8789/ содержит пакеты другого выпуска (another-release, "
                     "архитектуры " + Architecture() + " all), а этот компьютер — " + Codename() + ", " + Architecture() +
                     ": пакеты КЛИЕНТСКОЙ ЧАСТИ взяты из источников пакетов этого компьютера.\n");
  EXPECT_FALSE(Exists(paths::kRoomSource));
  EXPECT_FALSE(Exists(paths::kRoomKey));
  EXPECT_EQ(StandinLog(), (std::vector<std::string>{
                              "apt [-y] [install] [--install-recommends] [/opt/zorvan/deb/epoptes-client.deb]",
                              "epoptes-client [-c]"}));
}
