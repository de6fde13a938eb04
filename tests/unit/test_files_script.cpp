// The script writer and shell quoting against real files and real shells: the script's bytes,
// its permissions across a rewrite and after deletion (the kernel decides whether it runs), and
// every hostile account name passed through /bin/sh and bash as one word that comes out unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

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

TEST(Script, WriteFailuresAreSilent) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "no-such-folder/remove-client.sh";
  EXPECT_NO_THROW(WriteScript(path, {"true"}));
  EXPECT_NO_THROW(AppendScriptLine(dir / "never-begun.sh", "true"));
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(dir / "never-begun.sh"));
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
