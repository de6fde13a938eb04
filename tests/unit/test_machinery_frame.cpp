// Proves the operation frame's order and its failure rule with a real stand-in notifier (a helper
// copied as "notify" that logs its start), a real script run through /bin/sh, and steps that log
// to the same file. The steps check the notifier's life themselves: running until the stop,
// reaped after it. A script left running by a killed copy keeps the lock until it ends; the lock's
// file is made private and no link in its place is followed.
// dpkg's unfinished work: a stand-in dpkg (a shell script) that logs how it was started runs
// before the operation's own steps exactly where a database folder in the temporary folder shows
// such work, and its failure stops the operation with dpkg's words. The operation log: header,
// mode, the tools' output copied to a pipe, a reason from this operation's lines only, and a
// script that keeps writing to the log after the program that started it was killed; the settling
// step's tools writing into it.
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

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>

#include <regex>

#include "files/failure.h"
#include "machinery/frame.h"
#include "machinery/log.h"
#include "machinery/run.h"
#include "machinery/tool_reasons.h"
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

  // The notifier at `notifier`, locking `lock` (none if empty), without a log and without looking
  // at dpkg's database.
  static Places At(const std::string& notifier, const std::string& lock = "") {
    Places places;
    places.notifier = notifier;
    places.lock = lock;
    places.log = "";
    places.dpkgStatus = "";
    return places;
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
  EXPECT_TRUE(RunOperation(Logging(), At(notify_)));
  EXPECT_EQ((std::vector<std::string>{"notifier", "before", "write", "script", "after",
                                      "afterStop", "probe"}),
            Lines());
}

// The shell reports the missing execute permission on stderr; the frame goes on and the probe
// decides.
TEST_F(FrameTest, ScriptThatCannotRunChangesNothingButTheOutcome) {
  EXPECT_TRUE(RunOperation(Logging("", false), At(notify_)));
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
    EXPECT_THROW(RunOperation(Logging(c.step), At(notify_)), Failure) << c.step;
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
    const Outcome outcome = RunOperation(op, At(notify_));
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
  const Outcome outcome = RunOperation(op, At(notify_));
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
    const Outcome outcome = RunOperation(op, At(notify_, lockPath));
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
  const Outcome outcome = RunOperation(Logging(), At(notify_, lockPath));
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
    RunOperation(op, At(notify_, lockPath));
    _exit(0);
  }
  ASSERT_TRUE(machinery_testing::AwaitText(log_, "script\n"));
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  const pid_t notifier = started();
  const std::optional<std::string> written = machinery_testing::ReadFile(op.scriptPath);

  EXPECT_TRUE(OperationLock(lockPath).busy()) << "the script left running does not hold the lock";
  const Outcome second = RunOperation(Logging(), At(notify_, lockPath));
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
  EXPECT_THROW(RunOperation(Logging(), At(dir_ / "absent")), Failure);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(FrameTest, VerdictIsProbeAgainstExpected) {
  for (const bool probed : {true, false}) {
    for (const bool expected : {true, false}) {
      Operation op;
      op.scriptPath = "true";
      op.probe = [probed] { return probed; };
      op.expected = expected;
      EXPECT_EQ(probed == expected, RunOperation(op, At(notify_)).ok) << probed << expected;
    }
  }
}


// ---- dpkg's unfinished work and the operation log ----

class FrameDpkgTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    ASSERT_EQ(0, mkdir((dir_ / "dpkg").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir_ / "dpkg/updates").c_str(), 0755));
    ASSERT_TRUE(machinery_testing::WriteFile(dir_ / "dpkg/status", Package("adduser", "installed")));
    Dpkg("echo 'Setting up epoptes-client (23.01-1) ...'");
  }
  static std::string Package(const std::string& name, const std::string& state) {
    return "Package: " + name + "\nStatus: install ok " + state + "\nArchitecture: all\nVersion: 1\n\n";
  }
  // The stand-in dpkg: once the notifier shows (it runs while dpkg works), logs its arguments,
  // its DEBIAN_FRONTEND and whether its input is /dev/null to the steps' log, then runs `body`
  // (its output goes where the tools' goes).
  void Dpkg(const std::string& body) {
    ASSERT_TRUE(machinery_testing::WriteFile(
        dir_ / "dpkg-standin",
        "#!/bin/sh\nfor i in $(seq 1000); do grep -q '^notifier ' '" + log_ + "' && break; sleep 0.01; done\n"
        "echo \"dpkg $*\" >> '" + log_ + "'\necho \"frontend=$DEBIAN_FRONTEND\" >> '" + log_ +
            "'\n[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] && echo 'no input' >> '" + log_ + "'\n" + body + "\n",
        0755));
  }
  Places Logged() {
    Places places = At(notify_);
    places.log = toolLog_;
    places.dpkgStatus = dir_ / "dpkg/status";
    places.dpkg = dir_ / "dpkg-standin";
    return places;
  }
  std::string ToolLog() const { return machinery_testing::ReadFile(toolLog_).value_or(""); }

  std::string toolLog_ = dir_ / "zorvan.log";
};

TEST_F(FrameDpkgTest, UnfinishedWorkIsFinishedFirstAndOnlyWhereThereIsSome) {
  const std::vector<std::string> completion = {"dpkg --force-confdef --force-confold --configure -a",
                                               "frontend=noninteractive", "no input"};
  const std::vector<std::string> steps = {"before", "write", "script", "after", "afterStop", "probe"};
  const struct {
    const char* what;
    std::string status;
    std::string journal;  // updates/0000, if any
    bool finished;
    bool afresh;  // the operation's own package removed first
  } cases[] = {
      {"nothing unfinished", Package("adduser", "installed"), "", false, false},
      {"config-files only", Package("old", "config-files"), "", false, false},
      {"a journal entry", Package("adduser", "installed"), Package("epoptes-client", "unpacked"), true, true},
      {"unpacked", Package("epoptes-client", "unpacked"), "", true, true},
      {"half-configured", Package("x11vnc", "half-configured"), "", true, false},
      {"triggers pending", Package("man-db", "triggers-pending"), "", true, false},
      {"own package installed, another unpacked",
       Package("epoptes-client", "installed") + Package("x11vnc", "unpacked"), "", true, false},
  };
  for (const auto& c : cases) {
    unlink(log_.c_str());
    unlink((dir_ / "dpkg/updates/0000").c_str());
    ASSERT_TRUE(machinery_testing::WriteFile(dir_ / "dpkg/status", c.status));
    if (!c.journal.empty()) {
      ASSERT_TRUE(machinery_testing::WriteFile(dir_ / "dpkg/updates/0000", c.journal));
    }
    Operation op = Logging();
    op.package = "epoptes-client";
    const Outcome outcome = RunOperation(op, Logged());
    EXPECT_TRUE(outcome.ok) << c.what;
    std::vector<std::string> expected = {"notifier"};
    if (c.afresh) expected.insert(expected.end(), {"dpkg --force-remove-reinstreq --remove epoptes-client",
                                                    "frontend=noninteractive", "no input"});
    if (c.finished) expected.insert(expected.end(), completion.begin(), completion.end());
    expected.insert(expected.end(), steps.begin(), steps.end());
    EXPECT_EQ(expected, Lines()) << c.what;
    EXPECT_EQ(c.finished, ToolLog().find("Setting up epoptes-client (23.01-1) ...\n") != std::string::npos) << c.what;
    TearDown();
  }
}

TEST_F(FrameDpkgTest, FailedCompletionStopsTheOperationWithDpkgsReason) {
  ASSERT_TRUE(machinery_testing::WriteFile(dir_ / "dpkg/updates/0000", Package("epoptes-client", "unpacked")));
  const struct {
    const char* body;
    std::string reason;
  } cases[] = {
      {"echo 'dpkg: error processing package epoptes-client (--configure):' >&2\n"
       "echo ' installed epoptes-client package post-installation script subprocess returned error exit status 1' "
       ">&2\nexit 1",
       "Не удалось завершить прерванную ранее работу с пакетами (dpkg --configure -a): dpkg не смог обработать "
       "пакет epoptes-client: «installed epoptes-client package post-installation script subprocess returned "
       "error exit status 1». Подробности: " + toolLog_},
      {"exit 2",
       "Не удалось завершить прерванную ранее работу с пакетами (dpkg --configure -a, код завершения 2). "
       "Подробности: " + toolLog_},
  };
  for (const auto& c : cases) {
    unlink(log_.c_str());
    Dpkg(c.body);
    const Outcome outcome = RunOperation(Logging(), Logged());
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.refused);
    EXPECT_TRUE(outcome.changed);
    EXPECT_EQ(c.reason, outcome.reason);
    const std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("notifier", lines.front());
    for (const char* step : {"before", "write", "script", "after", "afterStop", "probe"}) {
      EXPECT_TRUE(std::find(lines.begin(), lines.end(), step) == lines.end()) << step << " ran";
    }
    EXPECT_EQ(0, pid_);
    EXPECT_TRUE(Reaped(started()));
  }
}

// A cut while apt brought a package's dependencies: dpkg can only leave it unconfigured, and the
// operation's own apt is what brings them.
TEST_F(FrameDpkgTest, CompletionFailingOnlyForMissingDependenciesLetsTheOperationGoOn) {
  ASSERT_TRUE(machinery_testing::WriteFile(dir_ / "dpkg/status", Package("epoptes", "unpacked")));
  Dpkg("echo 'dpkg: dependency problems prevent configuration of epoptes:' >&2\n"
       "echo ' epoptes depends on faketime; however:' >&2\n"
       "echo 'dpkg: error processing package epoptes (--configure):' >&2\n"
       "echo ' dependency problems - leaving unconfigured' >&2\nexit 1");
  const Outcome outcome = RunOperation(Logging(), Logged());
  EXPECT_TRUE(outcome.ok);
  EXPECT_FALSE(outcome.refused);
  const std::vector<std::string> lines = Lines();
  for (const char* step : {"before", "write", "script", "after", "afterStop", "probe"}) {
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), step) != lines.end()) << step << " did not run";
  }
}

// What the frame reads of dpkg is dpkg's own English whatever language the session asks for: the
// real dpkg on a database and log of its own (--root and --log in the temporary folder: --root alone
// still logs into the machine's /var/log/dpkg.log), a package left unconfigured
// for want of a dependency, in a session asking for Russian messages (LANGUAGE, which wins even
// over C.UTF-8 as it does over Astra's ru_RU.UTF-8). The completion step sees that only
// dependencies are missing, and the operation goes on.
TEST_F(FrameDpkgTest, RealDpkgInARussianSessionIsReadInItsOwnWords) {
  machinery_testing::ScopedEnv all("LC_ALL", nullptr);
  machinery_testing::ScopedEnv lang("LANG", "C.UTF-8");
  machinery_testing::ScopedEnv language("LANGUAGE", "ru");
  const std::optional<std::string> russian = RunProgramForOutput("dpkg", {"--help"}, "");
  if (!russian || russian->find("Использование") == std::string::npos) {
    GTEST_SKIP() << "dpkg has no Russian messages here";
  }
  const std::string root = dir_ / "root";
  for (const char* folder : {"", "/var", "/var/log", "/var/lib", "/var/lib/dpkg", "/var/lib/dpkg/updates",
                             "/var/lib/dpkg/info", "/var/lib/dpkg/triggers"}) {
    ASSERT_EQ(0, mkdir((root + folder).c_str(), 0755)) << folder;
  }
  ASSERT_TRUE(machinery_testing::WriteFile(root + "/var/lib/dpkg/available", ""));
  ASSERT_TRUE(machinery_testing::WriteFile(
      root + "/var/lib/dpkg/status",
      "Package: fixture-waiting\nStatus: install ok unpacked\nPriority: optional\nSection: misc\n"
      "Maintainer: Zorvan tests <tests@example.org>\nArchitecture: all\nVersion: 1\n"
      "Depends: zorvan-missing-dependency\nDescription: left unconfigured by a cut\n\n"));
  ASSERT_TRUE(machinery_testing::WriteFile(dir_ / "dpkg-standin",
                                           "#!/bin/sh\nexec dpkg --root='" + root + "' --log='" + root +
                                               "/var/log/dpkg.log' --force-not-root \"$@\"\n",
                                           0755));
  Places places = Logged();
  places.dpkgStatus = root + "/var/lib/dpkg/status";
  const Outcome outcome = RunOperation(Logging(), places);
  EXPECT_TRUE(outcome.ok) << outcome.reason;
  EXPECT_FALSE(outcome.refused) << outcome.reason;
  EXPECT_NE(std::string::npos, ToolLog().find("dpkg: error processing package fixture-waiting (--configure):\n"
                                              " dependency problems - leaving unconfigured\n"))
      << ToolLog();
  // dpkg logged into the folder, not into the machine's own log.
  EXPECT_NE(std::string::npos,
            machinery_testing::ReadFile(root + "/var/log/dpkg.log").value_or("").find("startup packages configure"));
}

// Each operation under its own header, appended; the file as Debian's logs are; the reason of a
// failure from this operation's lines, not from an earlier one's.
// The settling step comes after `after`, while the notifier still shows, and its tools write into
// the log with no input to wait on; a refusal in `after` leaves it out.
TEST_F(FrameDpkgTest, SettleRunsAfterTheStepsIntoTheLog) {
  for (const bool refused : {false, true}) {
    unlink(log_.c_str());
    unlink(toolLog_.c_str());
    Operation op = Logging();
    if (refused) {
      op.after = [inner = op.after] {
        inner();
        throw Refusal("нельзя");
      };
    }
    op.settle = [this](const ChildIo& io) {
      AppendLine(log_, Alive(pid_) ? "settle" : "settle without notifier");
      RunProgram("/bin/sh", {"-c", "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] && echo 'restarted, no input'"}, io);
    };
    const Outcome outcome = RunOperation(op, Logged());
    EXPECT_EQ(outcome.ok, !refused);
    std::vector<std::string> expected = {"notifier", "before", "write", "script", "after"};
    if (!refused) expected.insert(expected.end(), {"settle", "afterStop", "probe"});
    EXPECT_EQ(expected, Lines()) << refused;
    EXPECT_EQ(ToolLog().find("restarted, no input\n") != std::string::npos, !refused) << ToolLog();
  }
}

TEST_F(FrameDpkgTest, LogHeadsEachOperationAndTheReasonIsThisOnes) {
  Operation op = Logging();
  op.name = "install-client";
  op.front = "командная строка";
  const std::string earlier = "E: Failed to fetch http://old.example.org/a.deb  Temporary failure\n";
  ASSERT_TRUE(machinery_testing::WriteFile(toolLog_, earlier, 0640));
  unlink(toolLog_.c_str());
  op.writeScript = [&] {
    return machinery_testing::WriteFile(op.scriptPath,
                                        "#!/bin/sh\necho script >> '" + log_ + "'\necho 'Reading package lists...'\n"
                                        "echo 'E: Unable to locate package epoptes-client' >&2\n",
                                        0755);
  };
  op.probe = [] { return false; };
  const Outcome first = RunOperation(op, Logged());
  EXPECT_FALSE(first.ok);
  EXPECT_EQ("Ошибка apt: «Unable to locate package epoptes-client». Подробности: " + toolLog_, first.reason);

  struct stat st {};
  ASSERT_EQ(0, stat(toolLog_.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  if (geteuid() == 0) {
    const struct group* adm = getgrnam("adm");
    EXPECT_EQ(0u, st.st_uid);
    if (adm) {
      EXPECT_EQ(adm->gr_gid, st.st_gid);
    }
  }

  op.front = "окно";
  op.writeScript = [&] {
    return machinery_testing::WriteFile(op.scriptPath, "#!/bin/sh\necho 'all fine'\n", 0755);
  };
  const Outcome second = RunOperation(op, Logged());
  EXPECT_FALSE(second.ok);
  EXPECT_EQ("", second.reason) << "the earlier operation's error is not this one's";
  const std::regex header(R"(=== \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} install-client \((.*)\) ===)");
  const std::string log = ToolLog();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, header)) << log;
  EXPECT_EQ(0u, m.position(0));
  EXPECT_EQ("командная строка", m[1]);
  const std::string afterFirst = m.suffix();
  EXPECT_EQ(0u, afterFirst.find("\nReading package lists...\nE: Unable to locate package epoptes-client\n")) << log;
  ASSERT_TRUE(std::regex_search(afterFirst, m, header)) << log;
  EXPECT_EQ("окно", m[1]);
  EXPECT_EQ("\nall fine\n", std::string(m.suffix()));
}

// What the tools write reaches the copy while they run; a copy nobody reads any more ends the
// copy, never the program, and the log still gets all.
TEST(OperationLog, CopiesWhatTheLogGainsAndOutlivesADeadReader) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const bool readerGone : {false, true}) {
    int pipe[2];
    ASSERT_EQ(0, ::pipe2(pipe, O_CLOEXEC));
    if (readerGone) ::close(pipe[0]);
    const std::string path = dir / (readerGone ? "gone.log" : "read.log");
    {
      OperationLog log(path, "remove-client", "окно", pipe[1]);
      ASSERT_TRUE(log.open());
      const int status = RunCommand("echo one; echo two >&2; sleep 0.2; echo three", -1, log.Io());
      EXPECT_EQ(0, status);
      EXPECT_EQ("one\ntwo\nthree\n", log.Text());
    }
    ::close(pipe[1]);
    if (!readerGone) {
      std::string copied;
      char buffer[256];
      ssize_t n;
      while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0) copied.append(buffer, static_cast<size_t>(n));
      ::close(pipe[0]);
      EXPECT_EQ("one\ntwo\nthree\n", copied);
    }
    const std::string text = machinery_testing::ReadFile(path).value_or("");
    EXPECT_NE(std::string::npos, text.find(" remove-client (окно) ===\none\ntwo\nthree\n")) << text;
  }
}

// A log that cannot be written (its folder full, or not writable): the tools write into a file in
// memory, still copied while they run, their words still give the reason, and it says the log
// was not written.
TEST(OperationLog, UnwritableLogKeepsTheToolsWords) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  int pipe[2];
  ASSERT_EQ(0, ::pipe2(pipe, O_CLOEXEC));
  const std::string path = dir / "missing-folder/zorvan.log";
  {
    OperationLog log(path, "install-client", "окно", pipe[1]);
    EXPECT_EQ(ENOENT, log.error());
    EXPECT_EQ(0, RunCommand("echo 'E: Unable to locate package epoptes-client' >&2", -1, log.Io()));
    EXPECT_EQ("E: Unable to locate package epoptes-client\n", log.Text());
    EXPECT_EQ("Ошибка apt: «Unable to locate package epoptes-client». Не удалось записать журнал " + path +
                  ": No such file or directory.",
              ToolsReason(log.Text(), log.path(), log.error()));
  }
  ::close(pipe[1]);
  char buffer[256];
  const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
  ::close(pipe[0]);
  EXPECT_EQ("E: Unable to locate package epoptes-client\n", std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0));
  OperationLog written(dir / "zorvan.log", "install-client", "окно");
  EXPECT_EQ(0, written.error());
}

// The program killed while its script runs: the script's tools write on into the log, none of
// their writes fails, and the lines the program never saw are there.
TEST_F(FrameDpkgTest, ScriptOfAKilledCopyWritesOnIntoTheLog) {
  const std::string release = dir_ / "release";
  Operation op = Logging();
  op.writeScript = [&] {
    return machinery_testing::WriteFile(
        op.scriptPath,
        "#!/bin/sh\necho script >> '" + log_ + "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.01; done\n"
        "for i in 1 2 3; do echo \"unpacking $i\" || echo 'write failed' >> '" + log_ + "'; done\n"
        "echo 'E: late error' >&2 || echo 'write failed' >> '" + log_ + "'\necho ended >> '" + log_ + "'\n",
        0755);
  };
  int pipe[2];
  ASSERT_EQ(0, ::pipe(pipe));
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    // Its standard error is a pipe whose reader goes away with it.
    dup2(pipe[1], 2);
    RunOperation(op, Logged());
    _exit(0);
  }
  ::close(pipe[1]);
  ASSERT_TRUE(machinery_testing::AwaitText(log_, "script\n"));
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  ::close(pipe[0]);
  ASSERT_TRUE(machinery_testing::WriteFile(release, ""));
  ASSERT_TRUE(machinery_testing::AwaitText(log_, "ended\n"));
  EXPECT_EQ((std::vector<std::string>{"notifier", "before", "script", "ended"}), Lines());
  EXPECT_NE(std::string::npos, ToolLog().find("unpacking 1\nunpacking 2\nunpacking 3\nE: late error\n")) << ToolLog();
  kill(started(), SIGKILL);
}

}  // namespace
}  // namespace zorvan
