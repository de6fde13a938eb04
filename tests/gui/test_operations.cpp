// The five buttons' handlers from the modes they are reachable in, inside a sandbox computer with
// stand-in dpkg, apt, adduser, deluser, epoptes-client and notify that log their arguments and
// create or remove the probe paths. Each case checks the script byte for byte, the order of what
// ran, the records, /etc/hosts, the message and every control afterwards; a decoy process named
// like a desktop notification daemon must survive every operation.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "files/paths.h"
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
            "#!/bin/bash\ndpkg -i /opt/zorvan/deb/epoptes-server.deb\napt -y install -f\nexit\n");
  EXPECT_EQ(StandinLog(), (Names{"dpkg [-i] [/opt/zorvan/deb/epoptes-server.deb] +notify",
                                 "apt [-y] [install] [-f] +notify"}));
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
};

class ServerInstallFails : public Operation, public testing::WithParamInterface<InstallFailure> {};

TEST_P(ServerInstallFails, ShowsAbortAndKeepsTheButton) {
  GetParam().arrange();
  TForm1& f = Start();
  auto messages = Press(f.BitBtn1);
  EXPECT_EQ(messages, (Names{"Установка СЕРВЕРНОЙ ЧАСТИ прервана!"}));
  ExpectState(f, {"BitBtn1", "Edit2"}, R, R);
  // The notifier was stopped before the verdict whatever the script did.
  EXPECT_FALSE(NotifierRunning());
  EXPECT_EQ(APROCESS, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Operation, ServerInstallFails,
    testing::Values(InstallFailure{"DpkgInstallsNothing", [] { SetStandinFails("dpkg", true); }},
                    InstallFailure{"PackageFileMissing", [] { Remove(paths::kServerDeb); }},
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

TEST_F(Operation, FailedAdduserIsReportedAndTheNameStaysRecorded) {
  SetServerProof(Proof::File);
  SetStandinFails("adduser", true);
  TForm1& f = Start();
  Type(f.Edit1, "nobody2");
  auto messages = Press(f.BitBtn5);
  EXPECT_EQ(messages, (Names{"Не удалось добавить пользователя nobody2 в группу epoptes!"}));
  EXPECT_EQ(ReadFile(paths::kUsers), "nobody2\n");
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
            "#!/bin/bash\napt -y remove epoptes\napt -y autoremove\n"
            "deluser 'alice' epoptes\ndeluser 'bob' epoptes\ndeluser 'O'\\''Brien; rm -rf /tmp/x' epoptes\n"
            "deluser '' epoptes\ndeluser 'alice' epoptes\nexit\n");
  EXPECT_EQ(StandinLog(),
            (Names{"apt [-y] [remove] [epoptes] +notify", "apt [-y] [autoremove] +notify",
                   "deluser [alice] [epoptes] +notify", "deluser [bob] [epoptes] +notify",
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
  EXPECT_EQ(messages, (Names{"Удаление СЕРВЕРНОЙ ЧАСТИ прервана!"}));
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
  EXPECT_EQ(ReadFile(paths::kRemoveServerScript), "#!/bin/bash\napt -y remove epoptes\napt -y autoremove\n");
  EXPECT_TRUE(StandinLog().empty());
  EXPECT_TRUE(NotifierRunning());
  EXPECT_GT(APROCESS, 0);
  EXPECT_EQ(kill(APROCESS, 0), 0) << "the notifier keeps running";
  EXPECT_FALSE(Exists(paths::kUsers));
  ExpectState(f, {"BitBtn2", "Edit1"}, G, R);
}

// ---- client installation ----

TEST_F(Operation, ClientInstallWritesTheHostEntryAndTheRecord) {
  TForm1& f = Start();
  Type(f.Edit2, "192.168.1.10");
  auto messages = Press(f.BitBtn3);
  EXPECT_EQ(ReadFile(paths::kHosts),
            "127.0.0.1 localhost\n127.0.1.1 pc7\n192.168.1.10 SERVER\n\n::1 ip6-localhost ip6-loopback\n");
  EXPECT_EQ(ReadFile(paths::kIp), "192.168.1.10");
  EXPECT_EQ(ReadFile(paths::kInstallClientScript),
            "#!/bin/bash\ndpkg -i /opt/zorvan/deb/epoptes-client.deb\napt -y install -f\nepoptes-client -c\nexit\n");
  EXPECT_EQ(StandinLog(), (Names{"dpkg [-i] [/opt/zorvan/deb/epoptes-client.deb] +notify",
                                 "apt [-y] [install] [-f] +notify", "epoptes-client [-c] +notify"}));
  EXPECT_EQ(messages, (Names{"Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\nПерезагрузите компьютер!"}));
  ExpectState(f, {"BitBtn4"}, R, G);
  EXPECT_EQ(f.Edit2.Text(), "192.168.1.10");
}

TEST_F(Operation, FailedClientInstallClearsTheFieldAndARetryReplacesTheRecord) {
  SetStandinFails("dpkg", true);
  TForm1& f = Start();
  Type(f.Edit2, "10.0.0.7");
  auto messages = Press(f.BitBtn3);
  EXPECT_EQ(messages, (Names{"Установка КЛИЕНТСКОЙ ЧАСТИ прервана!"}));
  ExpectState(f, {"BitBtn1", "Edit2"}, R, R);
  EXPECT_EQ(f.Edit2.Text(), "");
  // Not undone: the entry and the record stay.
  EXPECT_NE(ReadFile(paths::kHosts).find("\n10.0.0.7 SERVER\n"), std::string::npos);
  EXPECT_EQ(ReadFile(paths::kIp), "10.0.0.7");
  SetStandinFails("dpkg", false);
  Type(f.Edit2, "10.0.0.8");
  ASSERT_TRUE(f.BitBtn3.Enabled());
  Press(f.BitBtn3);
  EXPECT_EQ(ReadFile(paths::kIp), "10.0.0.8");
  ExpectState(f, {"BitBtn4"}, R, G);
}

TEST_F(Operation, MissingAddressRecordStopsAfterTheScript) {
  Remove(paths::kIp);
  TForm1& f = Start();
  Type(f.Edit2, "10.0.0.5");
  BoxAnswerer boxes("Продолжить");
  f.BitBtn3.Click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Seen()[0].type, GTK_MESSAGE_ERROR);
  EXPECT_NE(ReadFile(paths::kHosts).find("\n10.0.0.5 SERVER\n"), std::string::npos);
  auto log = StandinLog();
  EXPECT_EQ(log.back(), "epoptes-client [-c] +notify");
  EXPECT_TRUE(NotifierRunning()) << "the notifier is not stopped";
  EXPECT_EQ(kill(APROCESS, 0), 0);
  ExpectState(f, {"BitBtn1", "BitBtn3", "Edit2"}, R, R);
}

// ---- client removal ----

TEST_F(Operation, ClientRemovalEmptiesOnlyItsHostLineAndTheRecord) {
  SetClientProof(Proof::Directory);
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
  SetClientProof(Proof::Directory);
  SetStandinFails("apt", true);
  WriteFile(paths::kIp, "10.0.0.5");
  WriteFile(paths::kHosts, "a\nb\n10.0.0.5 SERVER\n");
  TForm1& f = Start();
  auto messages = Press(f.BitBtn4);
  EXPECT_EQ(messages, (Names{"Удаление КЛИЕНТСКОЙ ЧАСТИ прервана!"}));
  ExpectState(f, {"BitBtn4"}, R, G);
  EXPECT_EQ(f.Edit2.Text(), "");
  EXPECT_EQ(ReadFile(paths::kHosts), "a\nb\n\n");
  EXPECT_EQ(ReadFile(paths::kIp), "");
}

TEST_F(Operation, MissingAddressRecordRemovesNothing) {
  SetClientProof(Proof::Directory);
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
