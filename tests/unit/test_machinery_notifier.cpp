// Proves the notifier control with real processes: a missing executable throws, one that cannot
// run is silent, and the stop ends and reaps exactly the started process while a decoy whose name
// also contains "notify" (a copy of sleep named xfce4-notifyd) keeps running; a notifier an
// earlier operation left running is ended by the next stop and at exit; the pipe on descriptor 3
// closes when the program is gone, SIGKILLed included (a shell script reading it shows that).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "files/failure.h"
#include "machinery/notifier.h"
#include "machinery_support.h"

extern char** environ;

namespace zorvan {
namespace {

using machinery_testing::ScopedEnv;
using machinery_testing::TempDir;

bool Reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }
bool Running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0 && kill(pid, 0) == 0; }

std::string Comm(pid_t pid) {
  const std::optional<std::string> comm =
      machinery_testing::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  return comm ? comm->substr(0, comm->find('\n')) : "";
}

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(machinery_testing::CopyFile(machinery_testing::Helper("stand_in_notify"), notify_));
  }
  TempDir dir_;
  std::string notify_ = dir_ / "notify";
  std::string log_ = dir_ / "log";
  ScopedEnv logEnv_{"ZORVAN_NOTIFY_LOG", log_.c_str()};
};

TEST_F(NotifierTest, MissingExecutableThrows) {
  ASSERT_EQ(0, symlink((dir_ / "nowhere").c_str(), (dir_ / "dangling").c_str()));
  for (const std::string& path : {dir_ / "absent", dir_ / "dangling"}) {
    try {
      StartNotifierAt(path);
      ADD_FAILURE() << path << " started";
    } catch (const Failure& failure) {
      EXPECT_NE(std::string::npos, std::string(failure.what()).find(path)) << failure.what();
    }
  }
}

TEST_F(NotifierTest, ExistingButNotRunnableIsSilent) {
  ASSERT_TRUE(machinery_testing::WriteFile(dir_ / "no-x-bit", "#!/bin/sh\nexit 0\n", 0644));
  ASSERT_TRUE(machinery_testing::WriteFile(dir_ / "garbage", "\x01\x02\n", 0755));
  ASSERT_EQ(0, mkdir((dir_ / "folder").c_str(), 0755));
  for (const char* name : {"no-x-bit", "garbage", "folder"}) {
    pid_t pid = 0;
    EXPECT_NO_THROW(pid = StartNotifierAt(dir_ / name)) << name;
    if (pid > 0) StopNotifier(pid);
    EXPECT_EQ(-1, pid) << name;
  }
}

// The fault this pins: "pkill notify" also ends the desktop's notification daemon.
TEST_F(NotifierTest, StopEndsOnlyTheStartedNotifierAndReapsIt) {
  const std::string decoyPath = dir_ / "xfce4-notifyd";
  ASSERT_TRUE(machinery_testing::CopyFile("/bin/sleep", decoyPath));
  char* decoyArgv[] = {const_cast<char*>(decoyPath.c_str()), const_cast<char*>("1000"), nullptr};
  pid_t decoy = -1;
  ASSERT_EQ(0, posix_spawn(&decoy, decoyPath.c_str(), nullptr, nullptr, decoyArgv, environ));

  const pid_t notifier = StartNotifierAt(notify_);
  ASSERT_GT(notifier, 0);
  ASSERT_TRUE(machinery_testing::AwaitText(log_, "notifier " + std::to_string(notifier)));
  EXPECT_EQ("notify", Comm(notifier));
  EXPECT_EQ("xfce4-notifyd", Comm(decoy));

  StopNotifier(notifier);
  EXPECT_TRUE(Reaped(notifier)) << "the notifier is still there or left a zombie";
  EXPECT_TRUE(Running(decoy)) << "the decoy was hit";

  kill(decoy, SIGKILL);
  waitpid(decoy, nullptr, 0);
}

TEST_F(NotifierTest, NotifierIgnoringSigtermIsKilledAndReaped) {
  ScopedEnv stubborn("ZORVAN_NOTIFY_IGNORE_TERM", "1");
  const pid_t notifier = StartNotifierAt(notify_);
  ASSERT_GT(notifier, 0);
  ASSERT_TRUE(machinery_testing::AwaitText(log_, "notifier " + std::to_string(notifier)));
  StopNotifier(notifier);
  EXPECT_TRUE(Reaped(notifier));
}

// The notifier starts with SIGTERM deliverable even when the caller blocks it.
TEST_F(NotifierTest, NotifierStartsWithCleanSignalMask) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &term, &old));
  const pid_t notifier = StartNotifierAt(notify_);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(notifier, 0);
  ASSERT_TRUE(machinery_testing::AwaitText(log_, "notifier " + std::to_string(notifier)));
  const std::optional<std::string> status =
      machinery_testing::ReadFile("/proc/" + std::to_string(notifier) + "/status");
  ASSERT_TRUE(status);
  EXPECT_NE(std::string::npos, status->find("\nSigBlk:\t0000000000000000\n")) << *status;
  StopNotifier(notifier);
  EXPECT_TRUE(Reaped(notifier));
}

// The real notifier without a display: it ends at once and reports nothing the frame would mind.
TEST_F(NotifierTest, RealNotifierWithoutDisplayEndsQuietly) {
  const std::string real = std::string(ZORVAN_BINARY_DIR) + "/notify";
  if (access(real.c_str(), X_OK) != 0) GTEST_SKIP() << real << " is not built";
  ScopedEnv noDisplay("DISPLAY", nullptr);
  ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
  const pid_t notifier = StartNotifierAt(real);
  ASSERT_GT(notifier, 0);
  int status = -1;
  ASSERT_EQ(notifier, waitpid(notifier, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A failure box ends a handler with its notifier running; the next operation's stop ends both.
TEST_F(NotifierTest, NextStopEndsANotifierLeftRunning) {
  const pid_t left = StartNotifierAt(notify_);
  ASSERT_GT(left, 0);
  const pid_t next = StartNotifierAt(notify_);
  ASSERT_GT(next, 0);
  StopNotifier(next);
  EXPECT_TRUE(Reaped(next));
  EXPECT_TRUE(Reaped(left)) << "the notifier left by an earlier operation still runs";

  // At exit: a child program leaves one running and simply returns from main.
  const std::string pidFile = dir_ / "pid";
  const pid_t program = fork();
  ASSERT_NE(-1, program);
  if (program == 0) {
    const pid_t running = StartNotifierAt(notify_);
    machinery_testing::WriteFile(pidFile, std::to_string(running));
    std::exit(0);
  }
  ASSERT_EQ(program, waitpid(program, nullptr, 0));
  const std::optional<std::string> written = machinery_testing::ReadFile(pidFile);
  ASSERT_TRUE(written);
  const pid_t orphan = std::stoi(*written);
  EXPECT_NE(0, kill(orphan, 0)) << "the notifier outlived the program's exit";
}

// Whatever ends the program, its end of the pipe closes: a notifier reading descriptor 3 sees the
// end of file and can quit. The program here is a child that is SIGKILLed.
TEST_F(NotifierTest, DescriptorThreeClosesWhenTheProgramIsKilled) {
  const std::string watcher = dir_ / "watcher";
  const std::string gone = dir_ / "gone";
  ASSERT_TRUE(machinery_testing::WriteFile(
      watcher, "#!/bin/sh\n[ -p /dev/fd/3 ] || exit 1\ncat <&3 >/dev/null\necho gone > '" + gone + "'\n", 0755));
  const pid_t program = fork();
  ASSERT_NE(-1, program);
  if (program == 0) {
    StartNotifierAt(watcher);
    for (;;) pause();
  }
  usleep(100 * 1000);
  EXPECT_FALSE(machinery_testing::ReadFile(gone)) << "the pipe closed while the program lived";
  kill(program, SIGKILL);
  ASSERT_EQ(program, waitpid(program, nullptr, 0));
  EXPECT_TRUE(machinery_testing::AwaitText(gone, "gone")) << "the notifier's pipe stayed open";
}

volatile sig_atomic_t terms = 0;
void CountTerm(int) { terms = terms + 1; }

// kill(0, …) would hit the whole process group. Tried in a child that leads a group of its own,
// so a fault cannot reach the test runner.
TEST_F(NotifierTest, StopWithoutNotifierSignalsNothing) {
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    setpgid(0, 0);
    struct sigaction count {};
    count.sa_handler = CountTerm;
    sigemptyset(&count.sa_mask);
    sigaction(SIGTERM, &count, nullptr);
    StopNotifier(0);
    _exit(terms == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace zorvan
