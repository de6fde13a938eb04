// Proves the notifier control with real processes: a missing executable throws, one that cannot
// run is silent, and the stop ends and reaps exactly the started process while a decoy whose name
// also contains "notify" (a copy of sleep named xfce4-notifyd) keeps running.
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
