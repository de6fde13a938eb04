// The five buttons' handlers from the modes they are reachable in, inside a sandbox computer with
// stand-in dpkg, apt, adduser, deluser, epoptes-client and notify that log their arguments and
// create or remove the probe paths. Each case checks the script byte for byte, the order of what
// ran, the records, /etc/hosts, the message and every control afterwards; the client's failures
// (nothing installed, no certificate handed out, an /etc/hosts that cannot be changed) by tables,
// each with its message line and a retry, and an earlier line of /etc/hosts that takes SERVER
// mended and said; each removal empties its record in place. A decoy process named
// like a desktop notification daemon must survive every operation. A cut's unfinished dpkg work is
// finished before the client is installed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "files/paths.h"
#include "machinery/epoptes.h"
#include "tests/gui/support.h"

using namespace guitest;
namespace paths = zorvan::paths;

namespace {

using Names = std::vector<std::string>;
const tk::TColor G = tk::clGreen, R = tk::clRed;

const char* const kHosts = "127.0.0.1 localhost\n127.0.1.1 pc7\n\n::1 ip6-localhost ip6-loopback\n";

class Operation : public testing::Test {
 protected:
  void SetUp() override {
    FreshComputer();
    WriteFile(paths::kHosts, kHosts);
    Remove("/tmp/click-at");
    StartDecoy();
  }
  void TearDown() override {
    form_.reset();
    // A handler ended by a failure leaves its notifier running, as the user would see it.
    if (APROCESS > 0) {
      kill(APROCESS, SIGKILL);
      waitpid(APROCESS, nullptr, 0);
      APROCESS = 0;
    }
    EXPECT_EQ(kill(decoy_, 0), 0) << "an unrelated process whose name contains notify was killed";
    kill(decoy_, SIGKILL);
    waitpid(decoy_, nullptr, 0);
  }
  void StartDecoy() {
    ::mkdir("/tmp/decoy", 0755);
    ASSERT_EQ(system("cp /bin/sleep /tmp/decoy/xfce4-notifyd"), 0);
    decoy_ = fork();
    if (decoy_ == 0) {
      execl("/tmp/decoy/xfce4-notifyd", "xfce4-notifyd", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  TForm1& Start() {
    form_ = NewForm();
    return *form_;
  }
  // Presses a button and answers the boxes it shows with `answer`.
  Names Press(tk::TBitBtn& button, const std::string& answer = "") {
    EXPECT_TRUE(button.Enabled()) << button.Name();
    BoxAnswerer boxes(answer);
    button.Click();
    Pump(20);
    EXPECT_FALSE(NotifierRunning()) << "an operation that ran to its message stopped its notifier";
    return boxes.Texts();
  }
  void Type(tk::TEdit& edit, const std::string& text) {
    edit.SetFocus();
    for (char c : text) {
      ASSERT_TRUE(gtk_test_widget_send_key(edit.Widget(), gdk_unicode_to_keyval(static_cast<unsigned char>(c)),
                                           GdkModifierType(0)));
      Pump();
    }
  }
  void ExpectState(const TForm1& f, const Names& enabled, tk::TColor shape2, tk::TColor shape3) {
    EXPECT_EQ(EnabledControls(f), enabled);
    EXPECT_EQ(f.Shape2.BrushColor(), shape2);
    EXPECT_EQ(f.Shape3.BrushColor(), shape3);
  }
  std::unique_ptr<TForm1> form_;
  pid_t decoy_ = -1;
};

// ---- server installation ----

TEST_F(Operation, ServerInstallSucceedsFromFreshMode) {
  TForm1& f = Start();
  Type(f.Edit2, "10.0.0.1");  // an address typed before keeps BitBtn3 enabled
  auto messages = Press(f.BitBtn1);
  EXPECT_EQ(ReadFile(paths::kInstallServerScript),
            "#!/bin/bash\ndpkg -i /opt/zorvan/deb/epoptes-server.deb\napt -y install -f\n"
            "/opt/zorvan/room-repository make\nexit\n");
  EXPECT_EQ(StandinLog(), (Names{"dpkg [-i] [/opt/zorvan/deb/epoptes-server.deb] +notify",
                                 "apt [-y] [install] [-f] +notify", "room-repository [make] +notify"}));
  EXPECT_EQ(messages, (Names{"Установка СЕРВЕРНОЙ ЧАСТИ выполнена успешно!\n"
                             "Добавьте необходимых пользователей в группу epoptes и перезагрузите компьютер!"}));
  ExpectState(f, {"BitBtn2", "BitBtn3", "Edit1"}, G, R);
  EXPECT_EQ(f.Edit1.Text(), "");
  EXPECT_TRUE(f.Edit1.Focused());
  EXPECT_EQ(f.Edit2.Text(), "10.0.0.1");
}

struct InstallFailure {
  const char* name;
  void (*arrange)();
  const char* reason = nullptr;  // the line under the message: what the tools said went wrong
};

class ServerInstallFails : public Operation, public testing::WithParamInterface<InstallFailure> {};

TEST_P(ServerInstallFails, ShowsAbortAndKeepsTheButton) {
  GetParam().arrange();
  TForm1& f = Start();
  auto messages = Press(f.BitBtn1);
  const char* reason = GetParam().reason;
  EXPECT_EQ(messages, (Names{std::string("Установка СЕРВЕРНОЙ ЧАСТИ прервана!") + (reason ? std::string("\n") + reason : "")}));
  ExpectState(f, {"BitBtn1", "Edit2"}, R, R);
  // The notifier was stopped before the verdict whatever the script did.
  EXPECT_FALSE(NotifierRunning());
  EXPECT_EQ(APROCESS, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Operation, ServerInstallFails,
    testing::Values(InstallFailure{"DpkgInstallsNothing", [] { SetStandinFails("dpkg", true); }},
                    // The stand-in dpkg says it as dpkg does: the window shows dpkg's words and the log.
                    InstallFailure{"PackageFileMissing", [] { Remove(paths::kServerDeb); },
                                   "Ошибка dpkg: «cannot access archive '/opt/zorvan/deb/epoptes-server.deb'». "
                                   "Подробности: /var/log/zorvan.log"},
                    InstallFailure{"ScriptNotExecutable", [] { WriteFile(paths::kInstallServerScript, "", 0644); }},
                    InstallFailure{"ScriptDeletedByHand", [] { Remove(paths::kInstallServerScript); }}),
    [](const testing::TestParamInfo<InstallFailure>& i) { return i.param.name; });

TEST_F(Operation, MissingNotifierEndsTheOperationBeforeAnythingElse) {
  Remove(paths::kNotifier);
  TForm1& f = Start();
  BoxAnswerer boxes("Продолжить");
  f.BitBtn1.Click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Seen()[0].type, GTK_MESSAGE_ERROR);
  EXPECT_NE(boxes.Seen()[0].text.find(paths::kNotifier), std::string::npos);
  EXPECT_EQ(ReadFile(paths::kInstallServerScript), "");
  EXPECT_TRUE(StandinLog().empty());
  ExpectState(f, {"BitBtn1", "Edit2"}, R, R);
}

// ---- group membership ----

TEST_F(Operation, AccountIsRecordedAddedAndAnnounced) {
  SetServerProof(Proof::File);
  TForm1& f = Start();
  Type(f.Edit1, "ivanov");
  auto messages = Press(f.BitBtn5);
  EXPECT_EQ(ReadFile(paths::kUsers), "ivanov\n");
  EXPECT_EQ(StandinLog(), (Names{"adduser [ivanov] [epoptes]"}));
  EXPECT_EQ(messages, (Names{"Пользователь ivanov добавлен в группу epoptes!"}));
  EXPECT_EQ(f.Edit1.Text(), "");
  EXPECT_TRUE(f.Edit1.Focused());
  ExpectState(f, {"BitBtn2", "Edit1"}, G, R);
}

TEST_F(Operation, AccountNameWithShellPunctuationIsOneArgument) {
  SetServerProof(Proof::File);
  TForm1& f = Start();
  const std::string name = "a b;touch /tmp/pwned $(id)'`x`";
  f.Edit1.SetText(name);
  Press(f.BitBtn5);
  EXPECT_EQ(StandinLog(), (Names{"adduser [" + name + "] [epoptes]"}));
  EXPECT_FALSE(Exists("/tmp/pwned"));
  EXPECT_EQ(ReadFile(paths::kUsers), name + "\n");
}

// Not in the group after adduser: nothing for a removal to undo, so the name is not kept as added.
TEST_F(Operation, FailedAdduserIsReportedAndTheNameIsTakenBack) {
  SetServerProof(Proof::File);
  SetStandinFails("adduser", true);
  WriteFile(paths::kUsers, "ivanov\n");
  TForm1& f = Start();
  Type(f.Edit1, "nobody2");
  auto messages = Press(f.BitBtn5);
  EXPECT_EQ(messages, (Names{"Не удалось добавить пользователя nobody2 в группу epoptes!"}));
  EXPECT_EQ(ReadFile(paths::kUsers), "ivanov\n");
  EXPECT_EQ(f.Edit1.Text(), "");
  EXPECT_FALSE(f.BitBtn5.Enabled());
}

TEST_F(Operation, MissingAccountListStopsBeforeAdduser) {
  SetServerProof(Proof::File);
  Remove(paths::kUsers);
  TForm1& f = Start();
  Type(f.Edit1, "ivanov");
  BoxAnswerer boxes("Продолжить");
  f.BitBtn5.Click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Seen()[0].type, GTK_MESSAGE_ERROR);
  EXPECT_TRUE(StandinLog().empty());
  EXPECT_EQ(f.Edit1.Text(), "ivanov");
}

// ---- server removal ----

TEST_F(Operation, ServerRemovalTakesEveryRecordedAccountOutAndEmptiesTheList) {
  SetServerProof(Proof::File);
  WriteFile(paths::kUsers, "alice\nbob\r\nO'Brien; rm -rf /tmp/x\n\nalice\n");
  TForm1& f = Start();
  auto messages = Press(f.BitBtn2);
  EXPECT_EQ(ReadFile(paths::kRemoveServerScript),
            "#!/bin/bash\n/opt/zorvan/room-repository remove\napt -y remove epoptes\napt -y autoremove\n"
            "deluser 'alice' epoptes\ndeluser 'bob' epoptes\ndeluser 'O'\\''Brien; rm -rf /tmp/x' epoptes\n"
            "deluser '' epoptes\ndeluser 'alice' epoptes\nexit\n");
  EXPECT_EQ(StandinLog(),
            (Names{"room-repository [remove] +notify", "apt [-y] [remove] [epoptes] +notify",
                   "apt [-y] [autoremove] +notify", "deluser [alice] [epoptes] +notify", "deluser [bob] [epoptes] +notify",
                   "deluser [O'Brien; rm -rf /tmp/x] [epoptes] +notify", "deluser [] [epoptes] +notify",
                   "deluser [alice] [epoptes] +notify"}));
  EXPECT_EQ(DEL_USER, "alice");
  EXPECT_TRUE(Exists(paths::kUsers));
  EXPECT_EQ(ReadFile(paths::kUsers), "");
  EXPECT_EQ(messages, (Names{"Удаление СЕРВЕРНОЙ ЧАСТИ выполнено успешно!"}));
  ExpectState(f, {"BitBtn1", "Edit2"}, R, R);
}

TEST_F(Operation, RefusedServerRemovalStillEmptiesTheAccountList) {
  SetServerProof(Proof::File);
  SetStandinFails("apt", true);
  WriteFile(paths::kUsers, "alice\n");
  TForm1& f = Start();
  auto messages = Press(f.BitBtn2);
  // What is left is named: here only the proof path, no package of dpkg's.
  EXPECT_EQ(messages, (Names{"Удаление СЕРВЕРНОЙ ЧАСТИ прервана!\nНе удалено: /usr/bin/epoptes."}));
  ExpectState(f, {"BitBtn2", "Edit1"}, G, R);
  EXPECT_EQ(ReadFile(paths::kUsers), "");
}

TEST_F(Operation, MissingAccountListLeavesTheServerAndTheNotifier) {
  SetServerProof(Proof::File);
  Remove(paths::kUsers);
  TForm1& f = Start();
  BoxAnswerer boxes("Продолжить");
  f.BitBtn2.Click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(ReadFile(paths::kRemoveServerScript),
            "#!/bin/bash\n/opt/zorvan/room-repository remove\napt -y remove epoptes\napt -y autoremove\n");
  EXPECT_TRUE(StandinLog().empty());
  EXPECT_TRUE(NotifierRunning());
  EXPECT_GT(APROCESS, 0);
  EXPECT_EQ(kill(APROCESS, 0), 0) << "the notifier keeps running";
  EXPECT_FALSE(Exists(paths::kUsers));
  ExpectState(f, {"BitBtn2", "Edit1"}, G, R);
}

// Each removal empties its record in place: the same file, owner and mode, never a moment
// without it.
TEST_F(Operation, RemovalsEmptyTheirRecordInPlace) {
  struct Case {
    const char* record;
    const char* content;
    tk::TBitBtn TForm1::*button;
  };
  for (const Case& c : {Case{paths::kUsers, "alice\n", &TForm1::BitBtn2}, Case{paths::kIp, "10.0.0.5", &TForm1::BitBtn4}}) {
    SCOPED_TRACE(c.record);
    FreshComputer();
    if (c.button == &TForm1::BitBtn2) {
      SetServerProof(Proof::File);
    } else {
      SetClientInstalled();
    }
    WriteFile(c.record, c.content, 0640);
    ASSERT_EQ(::chown(c.record, 1234, 4321), 0);
    struct stat before {};
    ASSERT_EQ(::stat(c.record, &before), 0);
    TForm1& f = Start();
    Press(f.*c.button);
    struct stat after {};
    ASSERT_EQ(::stat(c.record, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 4321u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_size, 0);
  }
}

// ---- client installation ----

const char* const kClientScript =
    "#!/bin/bash\napt -y install --install-recommends /opt/zorvan/deb/epoptes-client.deb\nepoptes-client -c\nexit\n";
const char* const kClientFailed = "Установка КЛИЕНТСКОЙ ЧАСТИ прервана!";

// What the pupil says of a teacher whose repository does not answer (the stand-in apt-helper's
// nothing answers): its own sources were used.
std::string Silent(const std::string& address) {
  return "\nРепозиторий пакетов компьютера учителя http://" + address +
         ":8789/ не ответил: пакеты КЛИЕНТСКОЙ ЧАСТИ взяты из источников пакетов этого компьютера.";
}

std::string NoCertificateMessage(const std::string& address) {
  return std::string(kClientFailed) + Silent(address) + "\nКомпьютер учителя по адресу " + address +
         " не выдал свой сертификат. Проверьте адрес, включён ли компьютер учителя и установлена ли на нём "
         "СЕРВЕРНАЯ ЧАСТЬ.";
}

// The lines of /etc/hosts that name SERVER, with their line numbers.
std::vector<std::pair<int, std::string>> ServerLines() {
  std::vector<std::pair<int, std::string>> found;
  std::istringstream in(ReadFile(paths::kHosts));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (line.find("SERVER") != std::string::npos) found.emplace_back(n, line);
  }
  return found;
}

TEST_F(Operation, ClientInstallWritesTheHostEntryAndTheRecord) {
  TForm1& f = Start();
  Type(f.Edit2, "192.168.1.10");
  auto messages = Press(f.BitBtn3);
  EXPECT_EQ(ReadFile(paths::kHosts),
            "127.0.0.1 localhost\n127.0.1.1 pc7\n192.168.1.10 SERVER\n\n::1 ip6-localhost ip6-loopback\n");
  EXPECT_EQ(ReadFile(paths::kIp), "192.168.1.10");
  EXPECT_EQ(ReadFile(paths::kInstallClientScript), kClientScript);
  EXPECT_EQ(StandinLog(), (Names{"apt [-y] [install] [--install-recommends] [/opt/zorvan/deb/epoptes-client.deb] +notify",
                                 "epoptes-client [-c] +notify"}));
  EXPECT_EQ(ReadFile(zorvan::epoptes::kCertificate), "certificate of 192.168.1.10\n");
  EXPECT_EQ(messages, (Names{std::string("Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!") + Silent("192.168.1.10")}));
  ExpectState(f, {"BitBtn4"}, R, G);
  EXPECT_EQ(f.Edit2.Text(), "192.168.1.10");
}

// A cut left the client half-installed in dpkg's journal: the window starts with the client not
// installed, and "Клиент" first lets dpkg finish (while the notifier shows), then installs.
TEST_F(Operation, ClientInstallFinishesWhatACutLeftFirst) {
  SetClientInstalled();
  WriteFile(paths::kIp, "192.168.1.10");
  SetDpkgUnfinished(true);
  TForm1& f = Start();
  ExpectState(f, {"BitBtn1", "Edit2"}, R, R);
  Type(f.Edit2, "192.168.1.10");
  auto messages = Press(f.BitBtn3);
  EXPECT_EQ(StandinLog(), (Names{"dpkg [--force-remove-reinstreq] [--remove] [epoptes-client] +notify",
                                 "dpkg [--force-confdef] [--force-confold] [--configure] [-a] +notify",
                                 "apt [-y] [install] [--install-recommends] [/opt/zorvan/deb/epoptes-client.deb] +notify",
                                 "epoptes-client [-c] +notify"}));
  EXPECT_EQ(messages, (Names{std::string("Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!") + Silent("192.168.1.10")}));
  ExpectState(f, {"BitBtn4"}, R, G);
  const std::string log = ReadFile("/var/log/zorvan.log");
  EXPECT_NE(log.find(" install-client (окно) ===\nSetting up epoptes-client (stand-in) ...\n"), std::string::npos) << log;
}

struct ClientFailure {
  const char* name;
  const char* failingTool;
  bool certificateLine;  // the package came, the teacher's certificate did not
};

class ClientInstallFails : public Operation, public testing::WithParamInterface<ClientFailure> {};

// Each failure, then a retry with another address: one SERVER line on line 3 whatever the attempts,
// the record holding the last address, the certificate the last address served.
TEST_P(ClientInstallFails, SaysWhyAndARetryLeavesOneEntry) {
  SetStandinFails(GetParam().failingTool, true);
  TForm1& f = Start();
  Type(f.Edit2, "10.0.0.7");
  auto messages = Press(f.BitBtn3);
  EXPECT_EQ(messages, (Names{GetParam().certificateLine ? NoCertificateMessage("10.0.0.7") : kClientFailed + Silent("10.0.0.7")}));
  ExpectState(f, {"BitBtn1", "Edit2"}, R, R);
  EXPECT_EQ(f.Edit2.Text(), "");
  // Not undone: the entry and its record stay until the next attempt.
  EXPECT_EQ(ServerLines(), (std::vector<std::pair<int, std::string>>{{3, "10.0.0.7 SERVER"}}));
  EXPECT_EQ(ReadFile(paths::kIp), "10.0.0.7");

  Type(f.Edit2, "10.0.0.77");
  auto again = Press(f.BitBtn3);
  EXPECT_EQ(again, (Names{GetParam().certificateLine ? NoCertificateMessage("10.0.0.77") : kClientFailed + Silent("10.0.0.77")}));
  EXPECT_EQ(ServerLines(), (std::vector<std::pair<int, std::string>>{{3, "10.0.0.77 SERVER"}}));

  SetStandinFails(GetParam().failingTool, false);
  Type(f.Edit2, "10.0.0.8");
  ASSERT_TRUE(f.BitBtn3.Enabled());
  EXPECT_EQ(Press(f.BitBtn3), (Names{std::string("Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!") + Silent("10.0.0.8")}));
  EXPECT_EQ(ServerLines(), (std::vector<std::pair<int, std::string>>{{3, "10.0.0.8 SERVER"}}));
  EXPECT_EQ(ReadFile(paths::kIp), "10.0.0.8");
  EXPECT_EQ(ReadFile(zorvan::epoptes::kCertificate), "certificate of 10.0.0.8\n");
  ExpectState(f, {"BitBtn4"}, R, G);
}

INSTANTIATE_TEST_SUITE_P(
    Operation, ClientInstallFails,
    testing::Values(ClientFailure{"AptInstallsNothing", "apt", false},
                    ClientFailure{"TeacherHandsOutNoCertificate", "epoptes-client", true}),
    [](const testing::TestParamInfo<ClientFailure>& i) { return i.param.name; });

TEST_F(Operation, FailedClientInstallInServerModeLetsAnotherAddressBeTyped) {
  TForm1& f = Start();
  Type(f.Edit2, "10.0.0.1");
  Press(f.BitBtn1);
  ASSERT_FALSE(f.Edit2.Enabled());
  SetStandinFails("epoptes-client", true);
  EXPECT_EQ(Press(f.BitBtn3), (Names{NoCertificateMessage("10.0.0.1")}));
  ExpectState(f, {"BitBtn2", "Edit1", "Edit2"}, G, R);
  Type(f.Edit2, "10.0.0.2");
  EXPECT_TRUE(f.BitBtn3.Enabled());
}

// An earlier line naming SERVER (in another case, as an alias) would win with the resolver, so the
// fetch would ask that address: SERVER is taken out of it, the message says so and quotes the line,
// and a failed fetch is then the teacher's; our entry stays on line 3.
TEST_F(Operation, EarlierLineThatTakesServerIsMendedAndSaid) {
  WriteFile(paths::kHosts, "127.0.0.1 localhost\n10.0.0.9 teacher Server\n\n::1 ip6-localhost\n");
  const std::string mended =
      "Строка 2 файла /etc/hosts «10.0.0.9 teacher Server» заменена на «10.0.0.9 teacher»: имя SERVER в ней "
      "указывало на адрес 10.0.0.9, а не на компьютер учителя 10.0.0.7.";
  SetStandinFails("epoptes-client", true);
  TForm1& f = Start();
  Type(f.Edit2, "10.0.0.7");
  const std::string failed = NoCertificateMessage("10.0.0.7");
  EXPECT_EQ(Press(f.BitBtn3), (Names{std::string(kClientFailed) + "\n" + mended + failed.substr(std::strlen(kClientFailed))}));
  EXPECT_EQ(ReadFile(paths::kHosts), "127.0.0.1 localhost\n10.0.0.9 teacher\n10.0.0.7 SERVER\n\n::1 ip6-localhost\n");

  WriteFile(paths::kHosts, "127.0.0.1 localhost\n10.0.0.9 teacher Server\n10.0.0.7 SERVER\n");
  SetStandinFails("epoptes-client", false);
  Type(f.Edit2, "10.0.0.7");
  EXPECT_EQ(Press(f.BitBtn3), (Names{"Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!\n" + mended + Silent("10.0.0.7")}));
  EXPECT_EQ(ReadFile(paths::kHosts), "127.0.0.1 localhost\n10.0.0.9 teacher\n10.0.0.7 SERVER\n");
}

struct BrokenHosts {
  const char* name;
  const char* arrange;  // shell lines inside the sandbox
  const char* reason;   // the system's text for the errno
};

class ClientInstallRefused : public Operation, public testing::WithParamInterface<BrokenHosts> {
 protected:
  void TearDown() override {
    // Whatever the case left: the next case starts from an ordinary file.
    if (system("chattr -i /etc/hosts 2>/dev/null; umount /etc/hosts 2>/dev/null; umount /tmp/full 2>/dev/null;"
               "rm -rf /etc/hosts /tmp/full") != 0) ADD_FAILURE() << "cleanup";
    Operation::TearDown();
  }
};

// /etc/hosts cannot take the entry: nothing is installed and the message names the file and why.
TEST_P(ClientInstallRefused, BeforeAnythingIsInstalled) {
  ASSERT_EQ(system(GetParam().arrange), 0) << GetParam().arrange;
  TForm1& f = Start();
  Type(f.Edit2, "10.0.0.5");
  auto messages = Press(f.BitBtn3);
  EXPECT_EQ(messages, (Names{std::string(kClientFailed) + "\nНе удалось записать адрес в /etc/hosts: " + GetParam().reason}));
  EXPECT_TRUE(StandinLog().empty()) << "nothing ran";
  EXPECT_EQ(ReadFile(paths::kInstallClientScript), "");
  EXPECT_FALSE(NotifierRunning());
  EXPECT_EQ(APROCESS, 0);
  ExpectState(f, {"BitBtn1", "Edit2"}, R, R);
  EXPECT_EQ(f.Edit2.Text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Operation, ClientInstallRefused,
    testing::Values(
        BrokenHosts{"Missing", "rm -f /etc/hosts", "No such file or directory"},
        BrokenHosts{"Directory", "rm -f /etc/hosts && mkdir /etc/hosts", "Is a directory"},
        BrokenHosts{"ReadOnlyMount", "mount --bind /etc/hosts /etc/hosts && mount -o remount,bind,ro /etc/hosts",
                    "Read-only file system"},
        BrokenHosts{"Immutable", "chattr +i /etc/hosts", "Operation not permitted"},
        // Linked into a small file system with no room left for the rewritten copy.
        BrokenHosts{"FullFileSystem",
                    "mkdir -p /tmp/full && mount -t tmpfs -o size=64k full /tmp/full && cp /etc/hosts /tmp/full/hosts"
                    " && ln -sf /tmp/full/hosts /etc/hosts && { dd if=/dev/zero of=/tmp/full/filler bs=4k 2>/dev/null; true; }",
                    "No space left on device"}),
    [](const testing::TestParamInfo<BrokenHosts>& i) { return i.param.name; });

TEST_F(Operation, MissingAddressRecordStopsBeforeAnything) {
  Remove(paths::kIp);
  TForm1& f = Start();
  Type(f.Edit2, "10.0.0.5");
  BoxAnswerer boxes("Продолжить");
  f.BitBtn3.Click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Seen()[0].type, GTK_MESSAGE_ERROR);
  EXPECT_EQ(ReadFile(paths::kHosts), kHosts);
  EXPECT_TRUE(StandinLog().empty());
  EXPECT_TRUE(NotifierRunning()) << "the notifier is not stopped";
  EXPECT_EQ(kill(APROCESS, 0), 0);
  ExpectState(f, {"BitBtn1", "BitBtn3", "Edit2"}, R, R);
}

// ---- client removal ----

TEST_F(Operation, ClientRemovalEmptiesOnlyItsHostLineAndTheRecord) {
  SetClientInstalled();
  WriteFile(paths::kIp, "10.0.0.5");
  WriteFile(paths::kHosts, "127.0.0.1 localhost\n127.0.1.1 pc7\n10.0.0.5 SERVER\n10.0.0.55 SERVER\n10-0-0-5 SERVER\n");
  TForm1& f = Start();
  ASSERT_EQ(f.Edit2.Text(), "10.0.0.5");
  auto messages = Press(f.BitBtn4);
  EXPECT_EQ(ReadFile(paths::kHosts), "127.0.0.1 localhost\n127.0.1.1 pc7\n\n10.0.0.55 SERVER\n10-0-0-5 SERVER\n");
  EXPECT_TRUE(Exists(paths::kIp));
  EXPECT_EQ(ReadFile(paths::kIp), "");
  EXPECT_EQ(ReadFile(paths::kRemoveClientScript),
            "#!/bin/bash\napt -y remove epoptes-client\napt -y remove tigervnc-viewer\napt -y remove x11vnc\n"
            "apt -y autoremove\nexit\n");
  EXPECT_EQ(StandinLog(), (Names{"apt [-y] [remove] [epoptes-client] +notify", "apt [-y] [remove] [tigervnc-viewer] +notify",
                                 "apt [-y] [remove] [x11vnc] +notify", "apt [-y] [autoremove] +notify"}));
  EXPECT_EQ(messages, (Names{"Удаление КЛИЕНТСКОЙ ЧАСТИ выполнено успешно!"}));
  ExpectState(f, {"BitBtn1", "Edit2"}, R, R);
  EXPECT_EQ(f.Edit2.Text(), "");
}

TEST_F(Operation, RefusedClientRemovalHasAlreadyForgottenTheAddress) {
  SetClientInstalled();
  SetStandinFails("apt", true);
  WriteFile(paths::kIp, "10.0.0.5");
  WriteFile(paths::kHosts, "a\nb\n10.0.0.5 SERVER\n");
  TForm1& f = Start();
  auto messages = Press(f.BitBtn4);
  EXPECT_EQ(messages, (Names{"Удаление КЛИЕНТСКОЙ ЧАСТИ прервана!\nНе удалено: /usr/share/epoptes-client."}));
  ExpectState(f, {"BitBtn4"}, R, G);
  EXPECT_EQ(f.Edit2.Text(), "");
  EXPECT_EQ(ReadFile(paths::kHosts), "a\nb\n\n");
  EXPECT_EQ(ReadFile(paths::kIp), "");
}

// /etc/hosts read-only: the removal goes on and says, whatever its outcome, that the entry stayed.
TEST_F(Operation, ClientRemovalSaysWhenTheHostEntryCouldNotBeRemoved) {
  for (bool aptFails : {false, true}) {
    SCOPED_TRACE(aptFails ? "removal failed" : "removal succeeded");
    FreshComputer();
    SetClientInstalled();
    SetStandinFails("apt", aptFails);
    WriteFile(paths::kIp, "10.0.0.5");
    WriteFile(paths::kHosts, "a\nb\n10.0.0.5 SERVER\n");
    ASSERT_EQ(system("mount --bind /etc/hosts /etc/hosts && mount -o remount,bind,ro /etc/hosts"), 0);
    TForm1& f = Start();
    auto messages = Press(f.BitBtn4);
    ASSERT_EQ(system("umount /etc/hosts"), 0);
    EXPECT_EQ(messages, (Names{std::string(aptFails ? "Удаление КЛИЕНТСКОЙ ЧАСТИ прервана!\nНе удалено: "
                                                      "/usr/share/epoptes-client. "
                                                    : "Удаление КЛИЕНТСКОЙ ЧАСТИ выполнено успешно!\n") +
                               "Запись SERVER не удалена из /etc/hosts: Read-only file system"}));
    EXPECT_EQ(ReadFile(paths::kHosts), "a\nb\n10.0.0.5 SERVER\n");
    EXPECT_EQ(ReadFile(paths::kIp), "");
    if (aptFails)
      ExpectState(f, {"BitBtn4"}, R, G);
    else
      ExpectState(f, {"BitBtn1", "Edit2"}, R, R);
  }
}

TEST_F(Operation, MissingAddressRecordRemovesNothing) {
  SetClientInstalled();
  WriteFile(paths::kIp, "10.0.0.5");
  TForm1& f = Start();
  Remove(paths::kIp);
  WriteFile(paths::kHosts, "a\nb\n10.0.0.5 SERVER\n");
  BoxAnswerer boxes("Продолжить");
  f.BitBtn4.Click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(ReadFile(paths::kHosts), "a\nb\n10.0.0.5 SERVER\n");
  EXPECT_TRUE(StandinLog().empty());
  EXPECT_TRUE(NotifierRunning());
  ExpectState(f, {"BitBtn4"}, R, G);
}

// ---- the window while it is blocked ----

TEST_F(Operation, ClicksDuringABlockedOperationAreNotReplayed) {
  SetStandinFails("dpkg", true);  // the button stays enabled afterwards, so a replay would be seen
  TForm1& f = Start();
  Pump(100);
  GtkAllocation a;
  gtk_widget_get_allocation(f.BitBtn1.Widget(), &a);
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(f.BitBtn1.Widget()), &ox, &oy);
  const std::string at = std::to_string(ox + a.x + a.width / 2) + " " + std::to_string(oy + a.y + a.height / 2);
  // The stand-in dpkg clicks the button twice while the handler waits for it.
  WriteFile("/tmp/click-at", at + "\n");
  BoxAnswerer boxes;
  f.BitBtn1.Click();
  Remove("/tmp/click-at");
  Pump(500);
  auto log = StandinLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("dpkg", 0) == 0; }), 1);
  EXPECT_EQ(boxes.Texts(), (Names{"Установка СЕРВЕРНОЙ ЧАСТИ прервана!"}));
  // The same click made while the window is idle does reach the button.
  ASSERT_EQ(system(("xdotool mousemove " + at + " click 1").c_str()), 0);
  for (int i = 0; i < 100 && boxes.Seen().size() < 2; ++i) Pump(20);
  EXPECT_EQ(boxes.Seen().size(), 2u);
}

}  // namespace
