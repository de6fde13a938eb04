// Bad input and faults at the window, inside a sandbox computer with the stand-in tools: an
// option-like account name, or one holding a line break, is refused before anything is
// recorded or run, and never reaches deluser from the list; an operation holds the lock up to
// its message box;
// while another copy of the program holds it, every button only says so and changes nothing; a
// full install directory keeps the account list at a server removal; a notifier a failure box
// left running is ended by the next operation, and the real notifier ends by itself when its
// program is SIGKILLed; the program starts with umask 022 whatever it was given; a pupil's
// removal stopped half way (a power cut during apt, a script that cannot be written) leaves a
// computer that starts again without a failure box; a script a killed copy left running keeps a
// second copy out until it ends; only a dotted IPv4 address enables "Клиент"; a FIFO in a
// record's place brings the failure box instead of a hang; the command line, started while the
// window works, is told another copy is at work.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "actions/actions.h"
#include "files/paths.h"
#include "machinery/lock.h"
#include "machinery/notifier.h"
#include "tests/gui/support.h"

using namespace guitest;
namespace paths = zorvan::paths;

namespace {

using Names = std::vector<std::string>;

const char* const kHosts = "127.0.0.1 localhost\n127.0.1.1 pc7\n\n::1 ip6-localhost ip6-loopback\n";
const char* const kBusy =
    "Другая копия программы уже выполняет установку или удаление.\n"
    "Дождитесь её завершения и повторите действие.";

class Faults : public testing::Test {
 protected:
  void SetUp() override {
    FreshComputer();
    WriteFile(paths::kHosts, kHosts);
  }
  void TearDown() override {
    form_.reset();
    zorvan::StopEveryNotifier();
    APROCESS = 0;
    ::umount(paths::kInstallDir);  // where a test mounted a small file system over it
  }
  TForm1& Start() {
    form_ = NewForm();
    return *form_;
  }
  Names Press(tk::TBitBtn& button) {
    EXPECT_TRUE(button.Enabled()) << button.Name();
    BoxAnswerer boxes;
    button.Click();
    Pump(20);
    return boxes.Texts();
  }
  std::unique_ptr<TForm1> form_;
};

// ---- option-like account names ----

TEST_F(Faults, OptionLikeAccountNameIsRefusedBeforeAnythingIsRecordedOrRun) {
  SetServerProof(Proof::File);
  TForm1& f = Start();
  for (const std::string name : {"--system", "-r", "-", "nosuch\nroot2", "ivanov\r"}) {
    f.Edit1.SetText(name);
    std::string shown = name;  // a CR starts a new line in a message box
    std::replace(shown.begin(), shown.end(), '\r', '\n');
    EXPECT_EQ(Press(f.BitBtn5), (Names{"Не удалось добавить пользователя " + shown + " в группу epoptes!"}));
    EXPECT_EQ(ReadFile(paths::kUsers), "");
    EXPECT_TRUE(StandinLog().empty()) << name;
    EXPECT_EQ(f.Edit1.Text(), "");
  }
}

TEST_F(Faults, OptionLikeNamesInTheListNeverReachDeluser) {
  SetServerProof(Proof::File);
  WriteFile(paths::kUsers, std::string("--system\nalice\n--group\nev\0il\n-r\n", 32));
  TForm1& f = Start();
  EXPECT_EQ(Press(f.BitBtn2), (Names{"Удаление СЕРВЕРНОЙ ЧАСТИ выполнено успешно!"}));
  EXPECT_EQ(StandinLog(), (Names{"room-repository [remove] +notify", "apt [-y] [remove] [epoptes] +notify",
                                 "apt [-y] [autoremove] +notify", "deluser [alice] [epoptes] +notify"}));
}

// ---- one operation at a time ----

struct BusyCase {
  const char* name;
  Proof server, client;
  tk::TBitBtn TForm1::*button;
  tk::TEdit TForm1::*typed;
  const char* text;
};

class BusyInstallDir : public Faults, public testing::WithParamInterface<BusyCase> {};

TEST_P(BusyInstallDir, SecondCopySaysSoAndChangesNothing) {
  const BusyCase& c = GetParam();
  SetServerProof(c.server);
  SetClientProof(c.client);
  SetCertificate(c.client == Proof::Directory);
  WriteFile(paths::kUsers, "alice\n");
  WriteFile(paths::kIp, c.client == Proof::Directory ? "10.0.0.5" : "");
  WriteFile(paths::kHosts, "a\nb\n10.0.0.5 SERVER\n");
  TForm1& f = Start();
  if (c.typed) (f.*c.typed).SetText(c.text);
  const Names enabled = EnabledControls(f);
  const std::string edit1 = f.Edit1.Text(), edit2 = f.Edit2.Text();

  const zorvan::OperationLock otherCopy(paths::kLock);
  ASSERT_FALSE(otherCopy.busy());
  EXPECT_EQ(Press(f.*c.button), (Names{kBusy}));
  EXPECT_TRUE(StandinLog().empty());
  EXPECT_FALSE(NotifierRunning());
  EXPECT_EQ(EnabledControls(f), enabled);
  EXPECT_EQ(f.Edit1.Text(), edit1);
  EXPECT_EQ(f.Edit2.Text(), edit2);
  EXPECT_EQ(ReadFile(paths::kUsers), "alice\n");
  EXPECT_EQ(ReadFile(paths::kIp), c.client == Proof::Directory ? "10.0.0.5" : "");
  EXPECT_EQ(ReadFile(paths::kHosts), "a\nb\n10.0.0.5 SERVER\n");
  for (const char* script : {paths::kInstallServerScript, paths::kRemoveServerScript, paths::kInstallClientScript,
                             paths::kRemoveClientScript}) {
    EXPECT_EQ(ReadFile(script), "") << script;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BusyInstallDir,
    testing::Values(BusyCase{"ServerInstall", Proof::Absent, Proof::Absent, &TForm1::BitBtn1, nullptr, ""},
                    BusyCase{"ServerRemoval", Proof::File, Proof::Absent, &TForm1::BitBtn2, nullptr, ""},
                    BusyCase{"AddAccount", Proof::File, Proof::Absent, &TForm1::BitBtn5, &TForm1::Edit1, "ivanov"},
                    BusyCase{"ClientInstall", Proof::Absent, Proof::Absent, &TForm1::BitBtn3, &TForm1::Edit2, "10.0.0.7"},
                    BusyCase{"ClientRemoval", Proof::Absent, Proof::Directory, &TForm1::BitBtn4, nullptr, ""}),
    [](const testing::TestParamInfo<BusyCase>& i) { return i.param.name; });

// Whether another copy would find the install directory locked at the moment the message box
// is on the screen; the box is answered then.
gboolean LockedWhileTheBoxShows(gpointer data) {
  auto* seen = static_cast<std::vector<bool>*>(data);
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_mapped(w) || g_object_get_data(G_OBJECT(w), "seen")) continue;
    g_object_set_data(G_OBJECT(w), "seen", GINT_TO_POINTER(1));
    seen->push_back(zorvan::OperationLock(paths::kLock).busy());
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
  }
  g_list_free(tops);
  return TRUE;
}

// Held from before the notifier starts until the message has been seen, then released.
TEST_F(Faults, LockIsHeldUpToTheMessage) {
  TForm1& f = Start();
  std::vector<bool> seen;
  const guint source = g_timeout_add(10, LockedWhileTheBoxShows, &seen);
  f.BitBtn1.Click();
  g_source_remove(source);
  EXPECT_EQ(seen, std::vector<bool>{true});
  EXPECT_FALSE(zorvan::OperationLock(paths::kLock).busy());
  EXPECT_EQ(EnabledControls(f), (Names{"BitBtn2", "Edit1"}));
}

// A full /opt/zorvan: the removal script cannot be written, so nothing runs and the account list
// (the only record of who is in the group) stays.
TEST_F(Faults, FullInstallDirKeepsTheAccountListAtServerRemoval) {
  SetServerProof(Proof::File);
  ASSERT_EQ(::mount("zorvan-full", paths::kInstallDir, "tmpfs", 0, "size=32m,mode=0755"), 0);
  ResetInstallDir();
  WriteFile(paths::kUsers, "alice\nbob\n");
  ASSERT_EQ(system("cat /dev/zero > /opt/zorvan/filler 2>/dev/null; true"), 0);
  TForm1& f = Start();
  const Names messages = Press(f.BitBtn2);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Удаление СЕРВЕРНОЙ ЧАСТИ прервана!\nНе удалось записать файл /opt/zorvan/remove-server.sh: ", 0), 0u)
      << messages[0];
  EXPECT_EQ(ReadFile(paths::kUsers), "alice\nbob\n");
  EXPECT_TRUE(StandinLog().empty()) << "a script cut short was run";
  EXPECT_FALSE(NotifierRunning());
  EXPECT_EQ(EnabledControls(f), (Names{"BitBtn2", "Edit1"}));
}

// ---- a copy of the program stopped half way ----

// Another copy of the program doing `work` as its button would, in a child with a process group
// of its own (its notifier and script stay in it); the pid is also the group's.
pid_t StartOtherCopy(const std::function<void()>& work) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    work();
    _exit(0);
  }
  return pid;
}

// The install directory's lock free again, or false after about ten seconds.
bool AwaitInstallDirFree() {
  for (int i = 0; i < 1000; ++i) {
    if (!zorvan::OperationLock(paths::kLock).busy()) return true;
    usleep(10 * 1000);
  }
  return false;
}

bool AwaitFile(const std::string& path) {
  for (int i = 0; i < 1000 && !Exists(path); ++i) usleep(10 * 1000);
  return Exists(path);
}

// A pupil's client removal stopped half way: the power cut while its apt runs (the program and its
// script gone), or refused because its script cannot be written. The computer then starts again
// in client mode with no failure box, and "Удаление", then "Клиент" work.
TEST_F(Faults, PupilStoppedHalfWayThroughItsRemovalStartsAgainAndWorks) {
  for (const bool powerCut : {true, false}) {
    SCOPED_TRACE(powerCut ? "power cut during apt" : "removal script not writable");
    FreshComputer();
    SetClientInstalled();
    WriteFile(paths::kIp, "10.0.0.5");
    WriteFile(paths::kHosts, "a\nb\n10.0.0.5 SERVER\n");
    if (powerCut) {
      const pid_t first = StartOtherCopy([] {
        WriteFile("/tmp/standin-power-off", std::to_string(getpid()));
        std::string address;
        zorvan::actions::RemoveClient(zorvan::actions::Window(nullptr), &address);
      });
      ASSERT_GT(first, 0);
      int status = 0;
      waitpid(first, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the first copy was not stopped during apt";
      ASSERT_TRUE(AwaitInstallDirFree());
    } else {
      Remove(paths::kRemoveClientScript);
      ASSERT_EQ(::mkdir(paths::kRemoveClientScript, 0755), 0);
      TForm1& f = Start();
      const Names refused = Press(f.BitBtn4);
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].rfind("Удаление КЛИЕНТСКОЙ ЧАСТИ прервана!\nНе удалось записать файл /opt/zorvan/remove-client.sh", 0), 0u)
          << refused[0];
      form_.reset();
      Remove(paths::kRemoveClientScript);
      WriteFile(paths::kRemoveClientScript, "", 0755);
    }
    EXPECT_TRUE(Exists(paths::kIp));
    EXPECT_EQ(ReadFile(paths::kIp), "");
    EXPECT_EQ(ReadFile(paths::kHosts), "a\nb\n\n");
    ClearStandinLog();

    BoxAnswerer failures("Продолжить");
    TForm1& f = Start();
    ASSERT_TRUE(failures.Texts().empty()) << failures.Texts()[0];
    EXPECT_EQ(EnabledControls(f), (Names{"BitBtn4"}));
    EXPECT_EQ(Press(f.BitBtn4), (Names{"Удаление КЛИЕНТСКОЙ ЧАСТИ выполнено успешно!"}));
    f.Edit2.SetText("10.0.0.7");
    EXPECT_EQ(Press(f.BitBtn3), (Names{"Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!\n"
                                       "Репозиторий пакетов компьютера учителя http://10.0.0.7:8789/ не ответил: пакеты "
                                       "КЛИЕНТСКОЙ ЧАСТИ взяты из источников пакетов этого компьютера."}));
    EXPECT_EQ(ReadFile(paths::kIp), "10.0.0.7");
    EXPECT_EQ(ReadFile(paths::kHosts), "a\nb\n10.0.0.7 SERVER\n\n");
    EXPECT_TRUE(failures.Texts().empty());
    form_.reset();
  }
}

// Two copies: the first is killed while its script waits in dpkg. The script goes on and keeps
// the install directory busy, so the second copy only says so, and neither rewrites the script
// nor starts a second dpkg; once the script has ended, the second copy's installation works.
TEST_F(Faults, ScriptOfAKilledCopyKeepsTheSecondCopyOutUntilItEnds) {
  // Only the first dpkg waits: it takes the hold, the second would find none.
  WriteFile("/tmp/standin-hold", "");
  WriteFile("/tmp/standin-during",
            "#!/bin/sh\nmv /tmp/standin-hold /tmp/standin-holding 2>/dev/null || exit 0\n"
            "while [ -e /tmp/standin-holding ]; do sleep 0.02; done\n",
            0755);
  const pid_t first = StartOtherCopy([] { zorvan::actions::InstallServer(zorvan::actions::Window(nullptr)); });
  ASSERT_GT(first, 0);
  // Whatever happens, the first copy's group goes at the end: its stand-in notifier does not end
  // with its program, and a held dpkg would wait for ever.
  struct EndGroup {
    pid_t group;
    ~EndGroup() {
      ::unlink("/tmp/standin-holding");
      kill(-group, SIGKILL);
    }
  } endGroup{first};
  ASSERT_TRUE(AwaitFile("/tmp/standin-holding"));
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  const std::string script = ReadFile(paths::kInstallServerScript);
  ASSERT_EQ(script, "#!/bin/bash\ndpkg -i /opt/zorvan/deb/epoptes-server.deb\napt -y install -f\n"
                    "/opt/zorvan/room-repository make\nexit\n");

  TForm1& f = Start();
  EXPECT_EQ(Press(f.BitBtn1), (Names{kBusy}));
  EXPECT_EQ(ReadFile(paths::kInstallServerScript), script);
  EXPECT_EQ(StandinLog(), (Names{"dpkg [-i] [/opt/zorvan/deb/epoptes-server.deb] +notify"}));

  Remove("/tmp/standin-holding");
  EXPECT_TRUE(AwaitInstallDirFree());
  EXPECT_EQ(StandinLog(), (Names{"dpkg [-i] [/opt/zorvan/deb/epoptes-server.deb] +notify",
                                 "apt [-y] [install] [-f] +notify", "room-repository [make] +notify"}));
  EXPECT_EQ(Press(f.BitBtn1), (Names{"Установка СЕРВЕРНОЙ ЧАСТИ выполнена успешно!\n"
                                     "Добавьте необходимых пользователей в группу epoptes и перезагрузите компьютер!"}));
}

// ---- notifiers ----

TEST_F(Faults, NextOperationEndsTheNotifierAFailureBoxLeft) {
  SetServerProof(Proof::File);
  Remove(paths::kUsers);
  TForm1& f = Start();
  {
    BoxAnswerer boxes("Продолжить");
    f.BitBtn2.Click();
    ASSERT_EQ(boxes.Seen().size(), 1u);
  }
  ASSERT_TRUE(NotifierRunning());
  WriteFile(paths::kUsers, "");
  Press(f.BitBtn2);
  EXPECT_FALSE(NotifierRunning()) << "the notifier of the failed removal is still there";
}

// The real notifier, started by a child program that is then SIGKILLed: it must go by itself.
TEST_F(Faults, RealNotifierEndsWhenItsProgramIsKilled) {
  ASSERT_EQ(system(("cp " ZORVAN_NOTIFIER " " + std::string(paths::kNotifier)).c_str()), 0);
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    zorvan::StartNotifier();
    for (;;) pause();
  }
  bool shown = false;
  for (int i = 0; i < 250 && !shown; ++i) {
    shown = system("xdotool search --name '^Подождите$' >/dev/null 2>&1") == 0;
    if (!shown) usleep(20 * 1000);
  }
  EXPECT_TRUE(shown) << "the notifier's window never appeared";
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = !NotifierRunning();
    if (!gone) usleep(20 * 1000);
  }
  EXPECT_TRUE(gone) << "the notifier outlived its killed program";
}

// ---- umask ----

TEST_F(Faults, ProgramStartsWithUmask022WhateverItWasGiven) {
  const std::string line = "sh -c 'umask 000; exec " ZORVAN_PROGRAM "' & echo $! > /tmp/zorvan.pid";
  ASSERT_EQ(system(line.c_str()), 0);
  const std::string pid = ReadFile("/tmp/zorvan.pid").substr(0, ReadFile("/tmp/zorvan.pid").find('\n'));
  std::string umask;
  for (int i = 0; i < 250 && umask != "0022"; ++i) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string l; std::getline(status, l);) {
      if (l.rfind("Umask:\t", 0) == 0) umask = l.substr(7);
    }
    usleep(20 * 1000);
  }
  EXPECT_EQ(umask, "0022");
  kill(std::stoi(pid), SIGKILL);
  usleep(100 * 1000);
}

// ---- the address field ----

TEST_F(Faults, OnlyADottedIPv4AddressEnablesTheClientButton) {
  TForm1& f = Start();
  for (const auto& [text, enabled] : std::vector<std::pair<std::string, bool>>{
           {"10.0.0.1", true}, {"1.2.3.4 evil", false}, {"0.0.0.0 mos.ru", false}, {"127.0.0.1\tlocal", false},
           {"#10.0.0.1", false}, {"010.0.0.1", false}, {"10.0.0.256", false}, {"255.255.255.255", true}}) {
    f.Edit2.SetText(text);
    EXPECT_EQ(f.BitBtn3.Enabled(), enabled) << text;
  }
}

// ---- odd record files ----

TEST_F(Faults, FifoAsAddressRecordBringsTheFailureBoxNotAHang) {
  SetClientInstalled();
  Remove(paths::kIp);
  ASSERT_EQ(::mkfifo(paths::kIp, 0644), 0);
  ::alarm(60);
  BoxAnswerer boxes("Продолжить");
  TForm1& f = Start();
  ::alarm(0);
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Seen()[0].type, GTK_MESSAGE_ERROR);
  EXPECT_NE(boxes.Seen()[0].text.find("/opt/zorvan/ip.txt"), std::string::npos) << boxes.Seen()[0].text;
  EXPECT_EQ(EnabledControls(f), (Names{"BitBtn4"}));
  EXPECT_EQ(f.Edit2.Text(), "");
}

}  // namespace

// The command line started while the window's operation runs (from inside its dpkg): busy,
// nothing changed, and the window's operation goes on to its own message.
TEST_F(Faults, CommandLineIsBusyWhileTheWindowWorks) {
  WriteFile("/tmp/standin-during",
            "#!/bin/sh\n" ZORVAN_PROGRAM " install-client 192.0.2.1 --json >/tmp/cli.out 2>/dev/null; echo $? >/tmp/cli.rc\n",
            0755);
  TForm1& f = Start();
  EXPECT_EQ(Press(f.BitBtn1), (Names{"Установка СЕРВЕРНОЙ ЧАСТИ выполнена успешно!\n"
                                     "Добавьте необходимых пользователей в группу epoptes и перезагрузите компьютер!"}));
  EXPECT_EQ(ReadFile("/tmp/cli.rc"), "3\n");
  EXPECT_NE(ReadFile("/tmp/cli.out").find("\"changed\":false"), std::string::npos) << ReadFile("/tmp/cli.out");
  EXPECT_NE(ReadFile("/tmp/cli.out").find("Другая копия программы уже выполняет установку или удаление."),
            std::string::npos);
  EXPECT_EQ(ReadFile(paths::kIp), "");
  EXPECT_EQ(ReadFile(paths::kHosts), kHosts);
}
