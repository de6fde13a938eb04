// Proves the operation frame's order and its failure rule with a real stand-in notifier (a helper
// copied as "notify" that logs its start), a real script run through /bin/sh, and steps that log
// to the same file. The steps check the notifier's life themselves: running until the stop,
// reaped after it. A script left running by a killed copy keeps the lock until it ends; the lock's
// file is made private and no link in its place is followed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/failure.h"
#include "machinery/frame.h"
#include "machinery_support.h"

namespace zorvan {
namespace {

using machinery_testing::AppendLine;
using machinery_testing::ScopedEnv;
using machinery_testing::TempDir;

bool Alive(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
bool Reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(machinery_testing::CopyFile(machinery_testing::Helper("stand_in_notify"), notify_));
  }
  void TearDown() override {
    if (Alive(pid_)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Every step logs its name; `throwing` names the step that throws a Failure instead.
  Operation Logging(const std::string& throwing = "", bool scriptExecutable = true) {
    Operation op;
    auto step = [this, throwing](const std::string& name) {
      if (name == throwing) throw Failure("сбой шага " + name);
    };
    op.process = &pid_;
    op.scriptPath = dir_ / "script.sh";
    op.before = [=] {
      // The notifier must already be there: wait for its log line.
      const bool started = machinery_testing::AwaitText(log_, "notifier ");
      step("before");
      AppendLine(log_, started && Alive(pid_) ? "before" : "before without notifier");
    };
    op.writeScript = [=] {
      step("writeScript");
      machinery_testing::WriteFile(op.scriptPath, "#!/bin/sh\necho script >> '" + log_ + "'\n",
                                   scriptExecutable ? 0755 : 0644);
      AppendLine(log_, "write");
      return true;
    };
    op.after = [=] {
      step("after");
      AppendLine(log_, Alive(pid_) ? "after" : "after without notifier");
    };
    op.afterStop = [=] {
      step("afterStop");
      AppendLine(log_, pid_ == 0 && Reaped(started()) ? "afterStop" : "afterStop, notifier left");
    };
    op.probe = [=] {
      step("probe");
      AppendLine(log_, "probe");
      return true;
    };
    return op;
  }

  // The pid the stand-in logged.
  pid_t started() const {
    const std::optional<std::string> log = machinery_testing::ReadFile(log_);
    const size_t at = log ? log->find("notifier ") : std::string::npos;
    return at == std::string::npos ? -1 : std::stoi(log->substr(at + 9));
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::optional<std::string> log = machinery_testing::ReadFile(log_);
    size_t start = 0;
    while (log && start < log->size()) {
      const size_t end = log->find('\n', start);
      std::string line = log->substr(start, end - start);
      if (line.rfind("notifier ", 0) == 0) line = "notifier";
      lines.push_back(line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  TempDir dir_;
  std::string notify_ = dir_ / "notify";
  std::string log_ = dir_ / "log";
  ScopedEnv logEnv_{"ZORVAN_NOTIFY_LOG", log_.c_str()};
  pid_t pid_ = -1;
};

TEST_F(FrameTest, StepsRunInOrder) {
  EXPECT_TRUE(RunOperation(Logging(), notify_));
  EXPECT_EQ((std::vector<std::string>{"notifier", "before", "write", "script", "after",
                                      "afterStop", "probe"}),
            Lines());
}

// The shell reports the missing execute permission on stderr; the frame goes on and the probe
// decides.
TEST_F(FrameTest, ScriptThatCannotRunChangesNothingButTheOutcome) {
  EXPECT_TRUE(RunOperation(Logging("", false), notify_));
  EXPECT_EQ((std::vector<std::string>{"notifier", "before", "write", "after", "afterStop",
                                      "probe"}),
            Lines());
}

TEST_F(FrameTest, FailureEndsTheFrameAtItsStep) {
  struct Case {
    const char* step;
    std::vector<std::string> logged;
    bool notifierRunning;
  };
  const Case cases[] = {
      {"before", {"notifier"}, true},
      {"writeScript", {"notifier", "before"}, true},
      {"after", {"notifier", "before", "write", "script"}, true},
      {"afterStop", {"notifier", "before", "write", "script", "after"}, false},
      {"probe", {"notifier", "before", "write", "script", "after", "afterStop"}, false},
  };
  for (const Case& c : cases) {
    unlink(log_.c_str());
    EXPECT_THROW(RunOperation(Logging(c.step), notify_), Failure) << c.step;
    EXPECT_EQ(c.logged, Lines()) << c.step;
    EXPECT_EQ(c.notifierRunning, Alive(started())) << c.step;
    TearDown();
  }
}

// A refusing step ends the work like a failure would, but the notifier is stopped and reaped and
// the reason reaches the caller as the outcome.
TEST_F(FrameTest, RefusalStopsTheNotifierAndFailsWithItsReason) {
  for (const char* step : {"before", "writeScript", "after"}) {
    unlink(log_.c_str());
    Operation op = Logging();
    if (std::string(step) == "writeScript") {
      op.writeScript = [inner = op.writeScript]() -> bool {
        inner();
        throw Refusal("нельзя");
      };
    } else {
      std::function<void()>& target = std::string(step) == "before" ? op.before : op.after;
      target = [inner = target] {
        inner();
        throw Refusal("нельзя");
      };
    }
    const Outcome outcome = RunOperation(op, notify_);
    EXPECT_FALSE(outcome.ok) << step;
    EXPECT_EQ("нельзя", outcome.reason) << step;
    EXPECT_EQ(0, pid_) << step;
    EXPECT_TRUE(Reaped(started())) << step;
    const std::vector<std::string> lines = Lines();
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "probe") == lines.end()) << step;
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "afterStop") == lines.end()) << step;
  }
}

// A script cut short (a full disk) may end in half a command: it is not run, the notifier is
// stopped, nothing after it runs, and the reason names the script and the system's verdict.
TEST_F(FrameTest, ScriptNotWrittenWholeIsNotRun) {
  Operation op = Logging();
  op.writeScript = [inner = op.writeScript] {
    inner();
    errno = ENOSPC;
    return false;
  };
  const Outcome outcome = RunOperation(op, notify_);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ("Не удалось записать файл " + op.scriptPath + ": " + std::strerror(ENOSPC), outcome.reason);
  EXPECT_EQ((std::vector<std::string>{"notifier", "before", "write"}), Lines());
  EXPECT_EQ(0, pid_);
  EXPECT_TRUE(Reaped(started()));
}

// The lock is held from before the notifier starts until the outcome is gone; while another
// holder has it, nothing at all happens and the outcome says busy.
TEST_F(FrameTest, OneOperationAtATimeUnderTheLock) {
  const std::string lockPath = dir_ / "lock";
  Operation op = Logging();
  bool lockedDuringSteps = false;
  op.after = [&] { lockedDuringSteps = OperationLock(lockPath).busy(); };
  {
    const Outcome outcome = RunOperation(op, notify_, lockPath);
    EXPECT_TRUE(outcome.ok);
    EXPECT_FALSE(outcome.busy);
    EXPECT_TRUE(lockedDuringSteps);
    EXPECT_TRUE(OperationLock(lockPath).busy()) << "still held until the outcome is gone";
  }
  EXPECT_FALSE(OperationLock(lockPath).busy());

  unlink(log_.c_str());
  pid_ = -1;
  const OperationLock other(lockPath);
  ASSERT_FALSE(other.busy());
  const Outcome outcome = RunOperation(Logging(), notify_, lockPath);
  EXPECT_TRUE(outcome.busy);
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(Lines().empty()) << "not even the notifier started";
  EXPECT_EQ(-1, pid_);
}

// A copy killed while its script runs: the script goes on holding the lock, so a second
// copy is busy and writes nothing; once the script ends the lock is free, although the first
// copy's stand-in notifier (which does not end with its program) still runs: it never held it.
TEST_F(FrameTest, ScriptOfAKilledCopyKeepsTheOperationLockedUntilItEnds) {
  const std::string lockPath = dir_ / "lock";
  const std::string release = dir_ / "release";
  Operation op = Logging();
  op.writeScript = [&] {
    return machinery_testing::WriteFile(op.scriptPath,
                                        "#!/bin/sh\necho script >> '" + log_ + "'\nwhile [ ! -e '" + release +
                                            "' ]; do sleep 0.01; done\necho ended >> '" + log_ + "'\n",
                                        0755);
  };
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    RunOperation(op, notify_, lockPath);
    _exit(0);
  }
  ASSERT_TRUE(machinery_testing::AwaitText(log_, "script\n"));
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  const pid_t notifier = started();
  const std::optional<std::string> written = machinery_testing::ReadFile(op.scriptPath);

  EXPECT_TRUE(OperationLock(lockPath).busy()) << "the script left running does not hold the lock";
  const Outcome second = RunOperation(Logging(), notify_, lockPath);
  EXPECT_TRUE(second.busy);
  EXPECT_EQ(machinery_testing::ReadFile(op.scriptPath), written) << "the running script was rewritten";
  EXPECT_EQ((std::vector<std::string>{"notifier", "before", "script"}), Lines());

  ASSERT_TRUE(machinery_testing::WriteFile(release, ""));
  ASSERT_TRUE(machinery_testing::AwaitText(log_, "ended\n"));
  bool free = false;
  for (int i = 0; i < 10000 && !free; ++i) {
    free = !OperationLock(lockPath).busy();
    if (!free) usleep(1000);
  }
  EXPECT_TRUE(free) << "the lock stays held after the script ended";
  EXPECT_EQ(0, kill(notifier, 0)) << "the first copy's notifier is expected to outlive it here";
  kill(notifier, SIGKILL);
}

// Made 0600 whatever the umask, as only root may open it; a symbolic link in its place is not
// followed, and what cannot be opened locks nothing and refuses nothing.
TEST_F(FrameTest, LockFileIsPrivateAndNoLinkIsFollowed) {
  const std::string path = dir_ / "lock";
  {
    const mode_t umaskWas = umask(0);
    const OperationLock lock(path);
    umask(umaskWas);
    EXPECT_GE(lock.fd(), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(OperationLock(path).busy());
  }
  const std::string link = dir_ / "link", target = dir_ / "target";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  for (const std::string& other : {link, dir_ / "absent/lock"}) {
    const OperationLock lock(other);
    EXPECT_EQ(lock.fd(), -1) << other;
    EXPECT_FALSE(lock.busy()) << other;
  }
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link was followed";
}

TEST_F(FrameTest, MissingNotifierStopsBeforeAnyStep) {
  EXPECT_THROW(RunOperation(Logging(), dir_ / "absent"), Failure);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(FrameTest, VerdictIsProbeAgainstExpected) {
  for (const bool probed : {true, false}) {
    for (const bool expected : {true, false}) {
      Operation op;
      op.scriptPath = "true";
      op.probe = [probed] { return probed; };
      op.expected = expected;
      EXPECT_EQ(probed == expected, RunOperation(op, notify_).ok) << probed << expected;
    }
  }
}

}  // namespace
}  // namespace zorvan
