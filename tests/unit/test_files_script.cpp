// The script writer and shell quoting against real files and real shells: the script's bytes,
// its permissions across a rewrite and after deletion (the kernel decides whether it runs), a
// write cut short by a file size limit (as by a full disk) and a FIFO in the script's place
// reported to the caller, every hostile account name passed through /bin/sh and bash as one word
// that comes out unchanged, and the removal script's account lines from a list holding names
// that deluser would read as options.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "files/script.h"
#include "files_support.h"

namespace zorvan {
namespace {

using testing::Exists;
using testing::ReadBytes;
using testing::RunCapture;
using testing::TempDir;
using testing::WriteBytes;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Script, FormByteForByteOverOlderContent) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "remove-server.sh";
  ASSERT_TRUE(WriteBytes(path, "#!/bin/bash\nan older and much longer script body\nexit\n"));
  WriteScript(path, {"apt -y remove epoptes", "apt -y autoremove"});
  EXPECT_EQ(ReadBytes(path), "#!/bin/bash\napt -y remove epoptes\napt -y autoremove\nexit\n");
  WriteScript(path, {});
  EXPECT_EQ(ReadBytes(path), "#!/bin/bash\nexit\n");
}

// Writing that stops early leaves the lines so far: each step is on disk when it returns.
TEST(Script, EachStepReachesTheFileAtOnce) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "remove-server.sh";
  ASSERT_TRUE(WriteBytes(path, "old\n"));
  BeginScript(path);
  EXPECT_EQ(ReadBytes(path), "#!/bin/bash\n");
  AppendScriptLine(path, "apt -y remove epoptes");
  EXPECT_EQ(ReadBytes(path), "#!/bin/bash\napt -y remove epoptes\n");
  FinishScript(path);
  EXPECT_EQ(ReadBytes(path), "#!/bin/bash\napt -y remove epoptes\nexit\n");
}

TEST(Script, RewriteKeepsExecutePermissionAndRuns) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "install-client.sh";
  ASSERT_TRUE(WriteBytes(path, "#!/bin/bash\nexit 3\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  WriteScript(path, {"printf ran"});

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_EQ(after.st_ino, before.st_ino) << "truncated in place, not replaced";
  const testing::Run run = RunCapture({path});
  ASSERT_EQ(run.spawnError, 0);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
  EXPECT_EQ(run.out, "ran");
}

TEST(Script, DeletedScriptComesBackWithoutExecuteBitAndFailsToRun) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "install-server.sh";
  ASSERT_TRUE(WriteBytes(path, "#!/bin/bash\nexit\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);  // deleted by hand
  WriteScript(path, {"printf ran"});
  ASSERT_EQ(ReadBytes(path), "#!/bin/bash\nprintf ran\nexit\n");
  EXPECT_EQ(ModeOf(path) & 0111, 0u);
  const testing::Run run = RunCapture({path});
  EXPECT_EQ(run.spawnError, EACCES);
  EXPECT_EQ(run.out, "");
}

TEST(Script, WriteFailuresAreReportedNotThrown) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "no-such-folder/remove-client.sh";
  bool written = true;
  EXPECT_NO_THROW(written = WriteScript(path, {"true"}));
  EXPECT_FALSE(written);
  EXPECT_NO_THROW(written = AppendScriptLine(dir / "never-begun.sh", "true"));
  EXPECT_FALSE(written);
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(dir / "never-begun.sh"));
  EXPECT_TRUE(WriteScript(dir / "whole.sh", {"true"}));
}

// With room for 40 bytes the body's second line is cut ("deluser 'bob'" would delete the account
// bob): the writer says the script is not whole, at the line that did not fit.
TEST(Script, WriteCutShortIsReported) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "remove-server.sh";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit {40, 40};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    if (!BeginScript(path)) code |= 1;                                       // 12 bytes
    if (!AppendScriptLine(path, "apt -y remove epoptes")) code |= 2;         // 34
    if (AppendScriptLine(path, "deluser 'bob' epoptes")) code |= 4;          // would be 56
    if (errno != EFBIG) code |= 8;
    if (WriteScript(path, {"apt -y remove epoptes", "deluser 'bob' epoptes"})) code |= 16;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1, 2 whole lines refused; 4 cut line taken; 8 errno; 16 WriteScript";
  EXPECT_EQ(ReadBytes(path).size(), 40u);
}

// Opening a FIFO for writing would wait for a reader forever; the writer fails at once instead.
TEST(Script, FifoInTheScriptsPlaceFailsWithoutBlocking) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "install-server.sh";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  ::alarm(10);
  EXPECT_FALSE(WriteScript(path, {"true"}));
  ::alarm(0);
}

// Whatever users.txt holds (an older version, or a local user, may have put anything there), no
// deluser line gets an option-like account or one cut at a NUL byte.
TEST(RemovalScript, AccountsDeluserWouldReadAsOptionsGetNoLine) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string list = dir / "users.txt";
  ASSERT_TRUE(WriteBytes(list, std::string("alice\n--system\n-r\n--group\nev\0il\nbob-x\n\n-\ncarol\n", 47)));
  std::string last;
  ASSERT_TRUE(actions::WriteRemoveServerScript(dir / "remove-server.sh", list, &last));
  EXPECT_EQ(ReadBytes(dir / "remove-server.sh"),
            "#!/bin/bash\n/opt/zorvan/room-repository remove\napt -y remove epoptes\napt -y autoremove\n"
            "deluser 'alice' epoptes\ndeluser 'bob-x' epoptes\ndeluser '' epoptes\ndeluser 'carol' epoptes\nexit\n");
  EXPECT_EQ(last, "carol");
  for (const auto& [name, accepted] : std::vector<std::pair<std::string, bool>>{
           {"alice", true}, {"", true}, {"a-b", true}, {"a b", true}, {"-", false}, {"--system", false},
           {"-r", false}, {std::string("a\0b", 3), false}, {std::string("\0", 1), false},
           {"nosuch\nroot2", false}, {"ivanov\r", false}, {"\r\n", false}, {"\n", false}}) {
    EXPECT_EQ(actions::AccountNameAccepted(name), accepted) << name;
  }
}

TEST(ShellQuote, ExactForm) {
  EXPECT_EQ(ShellQuote("alice"), "'alice'");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("o'brien"), "'o'\\''brien'");
  EXPECT_EQ(ShellQuote("''"), "''\\'''\\'''");
}

// "[%s]" per argument: a name split into several words or running a command would show here.
TEST(ShellQuote, HostileNamesReachTheCommandAsOneUnchangedArgument) {
  const std::vector<std::string> names = {
      "alice",        "",          "two words",   "  leading and trailing  ", "tab\there",
      "it's",         "'",         "''",          "\"double\"",               "a;printf pwned",
      "$(printf pwned)", "`printf pwned`", "${HOME}", "$1$@$*$#",            "line\nbreak",
      "\n",           "back\\slash\\", "*",         "~root",                    "#comment",
      "!!",           "a&b|c>d<e", "x' ; printf pwned ; '", "Иван Петров",   "-n",
  };
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    for (const std::string& name : names) {
      const testing::Run run = RunCapture({shell, "-c", "printf '[%s]' " + ShellQuote(name)});
      ASSERT_EQ(run.spawnError, 0) << shell;
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << shell << " " << name;
      EXPECT_EQ(run.out, "[" + name + "]") << shell << " quoting " << ShellQuote(name);
    }
  }
}

}  // namespace
}  // namespace zorvan
