// Proves the runners against real children: the helper argv_writer records the argv, working
// directory, environment, signal dispositions and mask it received, and its parent's ignored and
// blocked signals while the parent waits; the tests read that record back. Exit statuses come
// from a real /bin/sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "machinery/run.h"
#include "machinery_support.h"

namespace zorvan {
namespace {

using machinery_testing::ScopedEnv;
using machinery_testing::TempDir;
using machinery_testing::WriteFile;

// Repeated "arg" items keep their order in args. Everything else goes into fields by name, where a
// repeated name keeps its last value.
struct Record {
  std::vector<std::string> args;
  std::map<std::string, std::string> fields;
};

// The record is a run of name=value items separated by NUL bytes, so values may hold blanks and
// line breaks. "arg=x y", NUL, "cwd=/tmp" gives args {"x y"} and fields {cwd: /tmp}. An unreadable
// file gives an empty Record, so a helper that never ran shows up as missing entries.
Record ReadRecord(const std::string& path) {
  Record record;
  const std::optional<std::string> bytes = machinery_testing::ReadFile(path);
  if (!bytes) return record;
  size_t start = 0;
  while (start < bytes->size()) {
    // Without a closing NUL, end is npos; substr then takes the rest of the text, and the check
    // below ends the loop.
    const size_t end = bytes->find('\0', start);
    const std::string item = bytes->substr(start, end - start);
    // Only the first '=' splits, so "arg=a=b" keeps "a=b" whole.
    const size_t eq = item.find('=');
    if (item.compare(0, eq, "arg") == 0) {
      record.args.push_back(item.substr(eq + 1));
    } else {
      record.fields[item.substr(0, eq)] = item.substr(eq + 1);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return record;
}

// Signal n is bit n-1 of the hexadecimal mask: SIGINT, which is 2, is found in "2" but not in "1".
// Text that is no number parses as 0, which holds no signal.
bool MaskHas(const std::string& hexMask, int signal) {
  const unsigned long long mask = std::strtoull(hexMask.c_str(), nullptr, 16);
  return (mask >> (signal - 1)) & 1ULL;
}

class RunnerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without its directory.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string recordPath() const { return dir_ / "record"; }

  // Must stay declared before recordFile_, whose initializer builds its path from it; destruction
  // runs the other way round.
  TempDir dir_;
  ScopedEnv recordFile_{"ZORVAN_ARGV_FILE", (dir_ / "record").c_str()};
};

// Each argument would come out changed, split or dropped if a shell or a joined command line stood
// between caller and child. The three with touch would also leave the file "injected" behind.
TEST_F(RunnerTest, ArgumentsArriveUnchangedOneEach) {
  const std::string injected = dir_ / "injected";
  const std::vector<std::string> args = {
      "two words",
      "  padded  ",
      "it's",
      "\"double quoted\"",
      "a;b; touch " + injected,
      "$(touch " + injected + ")",
      "`touch " + injected + "`",
      "$HOME ${PATH}",
      "*",
      "",
      "back\\slash",
      "line\nbreak",
      "| & > < #",
      "-n",
      "Иванов Пётр",
  };
  EXPECT_EQ(0, RunProgram(machinery_testing::Helper("argv_writer"), args));
  const Record record = ReadRecord(recordPath());
  // The extra one is argv[0]. This check is fatal because the loop below indexes up to
  // args.size().
  ASSERT_EQ(args.size() + 1, record.args.size());
  EXPECT_EQ(machinery_testing::Helper("argv_writer"), record.args[0]);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(args[i], record.args[i + 1]) << i;
  EXPECT_NE(0, access(injected.c_str(), F_OK)) << "a shell interpreted an argument";
}

TEST_F(RunnerTest, ChildInheritsWorkingDirectoryAndEnvironment) {
  char old[4096];
  ASSERT_NE(nullptr, getcwd(old, sizeof old));
  ASSERT_EQ(0, chdir(dir_.path().c_str()));
  ScopedEnv value("ZORVAN_PROBE_VALUE", "from the parent");
  RunProgram(machinery_testing::Helper("argv_writer"), {});
  const Record viaProgram = ReadRecord(recordPath());
  // Both runs write to the same path. Without this, a second run that wrote nothing would pass on
  // the first run's record.
  unlink(recordPath().c_str());
  RunCommand(machinery_testing::Helper("argv_writer"));
  const Record viaCommand = ReadRecord(recordPath());
  // The working directory belongs to the whole process, so it is put back before the checks, where
  // at() throws if a field is missing.
  ASSERT_EQ(0, chdir(old));
  for (const Record* record : {&viaProgram, &viaCommand}) {
    EXPECT_EQ(dir_.path(), record->fields.at("cwd"));
    EXPECT_EQ("from the parent", record->fields.at("env"));
  }
}

// A name without a slash is searched in PATH like the shell does: a non-executable file of that
// name in an earlier folder is passed over.
TEST_F(RunnerTest, NameWithoutSlashIsFoundInPath) {
  ASSERT_EQ(0, mkdir((dir_ / "first").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir_ / "second").c_str(), 0755));
  ASSERT_TRUE(WriteFile(dir_ / "first/zorvan-probe-tool", "not a program\n", 0644));
  ASSERT_TRUE(machinery_testing::CopyFile(machinery_testing::Helper("argv_writer"),
                                          dir_ / "second/zorvan-probe-tool"));
  // '/' binds tighter than '+', so this reads <dir>/first:<dir>/second:/usr/bin:/bin.
  const std::string path = dir_ / "first" + ":" + dir_ / "second" + ":/usr/bin:/bin";
  ScopedEnv searchPath("PATH", path.c_str());

  EXPECT_EQ(0, RunProgram("zorvan-probe-tool", {"x y"}));
  const Record record = ReadRecord(recordPath());
  // argv[0] stays the bare name the caller gave, not the path where the program was found.
  EXPECT_EQ((std::vector<std::string>{"zorvan-probe-tool", "x y"}), record.args);
  EXPECT_EQ(127, RunProgram("zorvan-no-such-tool", {}));
}

// Every run returns normally; the status says what happened, the shell's way.
TEST_F(RunnerTest, StatusIsDecodedTheShellsWay) {
  ASSERT_TRUE(WriteFile(dir_ / "plain.sh", "#!/bin/sh\nexit 0\n", 0644));
  ASSERT_TRUE(WriteFile(dir_ / "garbage", "\x01\x02 not a program\n", 0755));
  ASSERT_EQ(0, mkdir((dir_ / "folder").c_str(), 0755));
  const std::string plain = dir_ / "plain.sh";
  struct Case {
    const char* what;
    int status;
    int expected;
  };
  // The programs run while this table is being built; the loop below only compares. Death by a
  // signal gives 128 plus its number: SIGTERM (15) gives 143, SIGKILL (9) gives 137. The same
  // plain.sh gives 126 through sh but 127 through RunProgram, which has one status for every
  // failure to start listed here.
  const Case cases[] = {
      {"exit 0", RunProgram("/bin/sh", {"-c", "exit 0"}), 0},
      {"exit 3", RunProgram("/bin/sh", {"-c", "exit 3"}), 3},
      {"exit 255", RunCommand("exit 255"), 255},
      {"SIGTERM", RunProgram("/bin/sh", {"-c", "kill -TERM $$"}), 128 + SIGTERM},
      {"SIGKILL", RunCommand("kill -KILL $$"), 128 + SIGKILL},
      {"helper's own code",
       RunProgram("env", {"ZORVAN_EXIT=42", machinery_testing::Helper("argv_writer")}), 42},
      {"missing command line", RunCommand("zorvan-no-such-command --flag"), 127},
      {"script without x bit, through sh", RunCommand(plain), 126},
      {"missing path", RunProgram(dir_ / "absent", {}), 127},
      {"missing name", RunProgram("zorvan-no-such-program", {}), 127},
      {"empty name", RunProgram("", {}), 127},
      {"file without x bit", RunProgram(plain, {}), 127},
      {"not a program", RunProgram(dir_ / "garbage", {}), 127},
      {"folder", RunProgram(dir_ / "folder", {}), 127},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.status) << c.what;
}

// Never expected to run: its address serves as a disposition that is neither default nor ignored,
// so the test can recognise it afterwards.
void CountSignal(int) {}

struct SignalCase {
  const char* runner;
  bool quitIgnoredBefore;  // the caller ignores SIGQUIT itself
};

// GoogleTest finds this by argument-dependent lookup and prints it in failure messages in place of
// the raw bytes.
void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << c.runner << (c.quitIgnoredBefore ? ", SIGQUIT ignored" : ", SIGQUIT default");
}

class RunnerSignals : public RunnerTest, public ::testing::WithParamInterface<SignalCase> {};

// While waiting the caller ignores SIGINT/SIGQUIT and blocks SIGCHLD; the child starts with the
// caller's own mask and default dispositions (a disposition the caller ignored stays ignored);
// afterwards the caller's handler, dispositions and mask are back.
TEST_P(RunnerSignals, ArrangedWhileWaitingAndRestoredAfter) {
  struct sigaction handler {};
  handler.sa_handler = CountSignal;
  sigemptyset(&handler.sa_mask);
  struct sigaction quit {};
  quit.sa_handler = GetParam().quitIgnoredBefore ? SIG_IGN : SIG_DFL;
  sigemptyset(&quit.sa_mask);
  struct sigaction oldInt {}, oldQuit {};
  // A caught signal returns to default on exec while an ignored one stays ignored, hence the
  // different expectations for SIGINT and SIGQUIT in the child.
  ASSERT_EQ(0, sigaction(SIGINT, &handler, &oldInt));
  ASSERT_EQ(0, sigaction(SIGQUIT, &quit, &oldQuit));
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // SIG_SETMASK replaces the whole mask, so SIGCHLD is surely unblocked before the run and finding
  // it blocked later can only come from the runner.
  ASSERT_EQ(0, sigprocmask(SIG_SETMASK, &usr1, &oldMask));

  const std::string helper = machinery_testing::Helper("argv_writer");
  if (std::string(GetParam().runner) == "RunProgram") {
    RunProgram(helper, {});
  } else {
    RunCommand("exec " + helper);  // exec, so the helper's parent is this process
  }

  // The state the runner left is captured first, then the test's own changes are undone, and only
  // then is anything checked, so a failed check cannot leak signal settings into later tests.
  struct sigaction afterInt {}, afterQuit {};
  sigaction(SIGINT, nullptr, &afterInt);
  sigaction(SIGQUIT, nullptr, &afterQuit);
  sigset_t afterMask;
  sigprocmask(SIG_SETMASK, &oldMask, &afterMask);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);

  EXPECT_EQ(reinterpret_cast<void*>(CountSignal), reinterpret_cast<void*>(afterInt.sa_handler));
  EXPECT_EQ(reinterpret_cast<void*>(quit.sa_handler), reinterpret_cast<void*>(afterQuit.sa_handler));
  EXPECT_EQ(1, sigismember(&afterMask, SIGUSR1));
  EXPECT_EQ(0, sigismember(&afterMask, SIGCHLD));

  const Record record = ReadRecord(recordPath());
  // Fatal, since at() below would throw on an empty record.
  ASSERT_FALSE(record.fields.empty());
  EXPECT_EQ("default", record.fields.at("int"));
  EXPECT_EQ(GetParam().quitIgnoredBefore ? "ignore" : "default", record.fields.at("quit"));
  // The list must be exactly SIGUSR1: the caller's mask reached the child without the SIGCHLD that
  // the runner blocks for itself.
  EXPECT_EQ(std::to_string(SIGUSR1), record.fields.at("blocked"));
  const std::string ignored = record.fields.at("parent-ignored");
  const std::string blocked = record.fields.at("parent-blocked");
  EXPECT_TRUE(MaskHas(ignored, SIGINT)) << ignored;
  EXPECT_TRUE(MaskHas(ignored, SIGQUIT)) << ignored;
  EXPECT_TRUE(MaskHas(blocked, SIGCHLD)) << blocked;
  // SIGCHLD is added to the caller's mask while waiting and does not replace it.
  EXPECT_TRUE(MaskHas(blocked, SIGUSR1)) << blocked;
}

INSTANTIATE_TEST_SUITE_P(Runners, RunnerSignals,
                         ::testing::Values(SignalCase{"RunProgram", false},
                                           SignalCase{"RunProgram", true},
                                           SignalCase{"RunCommand", false},
                                           SignalCase{"RunCommand", true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, as in RunProgram_QuitIgnored.
                           return std::string(info.param.runner) +
                                  (info.param.quitIgnoredBefore ? "_QuitIgnored" : "_QuitDefault");
                         });

}  // namespace
}  // namespace zorvan
