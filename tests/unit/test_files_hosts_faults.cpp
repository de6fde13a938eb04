// The host edits under faults, on real files: a program SIGKILLed at random points of an edit
// (hundreds of kills on each path, the rename beside the file and the rewrite in place of a
// bind-mounted file) leaves the old or the new bytes, never a mix, and the next edit leaves no
// temporary file behind; the in-place writer killed at its truncate (strace's fault injection)
// still leaves a well-formed file; a full file system refuses an edit in place with ENOSPC and
// keeps every old byte; only our own leftover temporaries are removed, not an admin's copies
// beside the file; a folder's default ACL reaches the new file where the old one had no ACL, and
// a file's own ACL is kept. Mounts are made in private
// mount namespaces of forked children (needs root), so the machine's own mounts are never touched.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "files/hosts.h"
#include "files_support.h"

namespace zorvan {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` in a forked child with its own private mount namespace; its report comes back
// through a pipe. "skip" when no namespace can be made here.
std::string InMountNamespace(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report = "skip";
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      report = body();
    }
    const ssize_t ignored = ::write(fds[1], report.data(), report.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return report;
}

// A hosts file of about `bytes` bytes: several pages, so a torn write would show.
std::string BigHosts(std::size_t bytes) {
  std::string text = "127.0.0.1 localhost\n127.0.1.1 pc7\n";
  for (int i = 0; text.size() < bytes; ++i) {
    text += "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
            std::to_string(i % 256) + " pupil-" + std::to_string(i) + ".school.example\n";
  }
  return text;
}

struct CrashFigures {
  int edits = 0;
  int kills = 0;       // killed before the edit ended
  int oldBytes = 0;
  int newBytes = 0;
  int torn = 0;
  int leftovers = 0;   // temporary files found after a kill, before the next edit
  int leftAfterNextEdit = 0;
};

// One edit (the insert) SIGKILLed after a random pause, `wanted` times; then the next edit (the
// removal). The caller is a subreaper, so an in-place writer the killed editor started is waited
// for too: its work belongs to the edit.
CrashFigures KillEdits(const std::string& folder, const std::string& path, const std::function<void(const std::string&)>& reset,
                       int wanted) {
  const std::string before = BigHosts(64 * 1024);
  reset(before);
  InsertHostEntry(path, "10.0.0.5", "SERVER");
  const std::string after = ReadBytes(path);
  const std::vector<std::string> names = Entries(folder);

  // How long an edit takes from its start signal to its end, to spread the kills over it.
  auto oneEdit = [&](long pauseNs) {
    int go[2];
    if (::pipe(go) != 0) return false;
    const pid_t editor = ::fork();
    if (editor == 0) {
      ::close(go[0]);
      const ssize_t ignored = ::write(go[1], "g", 1);
      (void)ignored;
      InsertHostEntry(path, "10.0.0.5", "SERVER");
      ::_exit(0);
    }
    ::close(go[1]);
    char c;
    const ssize_t got = ::read(go[0], &c, 1);
    (void)got;
    ::close(go[0]);
    if (pauseNs >= 0) {
      const struct timespec pause {0, pauseNs};
      ::nanosleep(&pause, nullptr);
      ::kill(editor, SIGKILL);
    }
    int status = 0;
    while (::waitpid(editor, &status, 0) < 0 && errno == EINTR) {
    }
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    return WIFSIGNALED(status);
  };
  std::vector<long> took;
  for (int i = 0; i < 15; ++i) {
    reset(before);
    const auto start = std::chrono::steady_clock::now();
    oneEdit(-1);
    took.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start).count()));
  }
  std::sort(took.begin(), took.end());
  std::mt19937 random(12);
  std::uniform_int_distribution<long> pause(0, took[took.size() / 2]);

  CrashFigures f;
  while (f.kills < wanted && f.edits < wanted * 20) {
    reset(before);
    ++f.edits;
    if (oneEdit(pause(random))) ++f.kills;
    const std::string now = ReadBytes(path);
    if (now == before) {
      ++f.oldBytes;
    } else if (now == after) {
      ++f.newBytes;
    } else {
      ++f.torn;
    }
    f.leftovers += static_cast<int>(Entries(folder).size() - names.size());
    RemoveHostEntry(path, "10.0.0.5", "SERVER");
    if (Entries(folder) != names) ++f.leftAfterNextEdit;
  }
  return f;
}

std::string Describe(const char* path, const CrashFigures& f) {
  char line[256];
  std::snprintf(line, sizeof line,
                "%s: %d edits, %d killed part way (old bytes %d, new bytes %d, torn %d), %d temporary files left "
                "by kills, %d left after the next edit",
                path, f.edits, f.kills, f.oldBytes, f.newBytes, f.torn, f.leftovers, f.leftAfterNextEdit);
  return line;
}

constexpr int kKills = 250;

// Both on a tmpfs of the child's own: fsync costs nothing there, so hundreds of kills take seconds.
std::string CrashReport(const char* label, const CrashFigures& f) {
  std::string verdict = Describe(label, f);
  if (f.kills < kKills) verdict += "\nFAIL: too few kills";
  if (f.torn != 0) verdict += "\nFAIL: torn";
  if (f.leftAfterNextEdit != 0) verdict += "\nFAIL: temporary left";
  return verdict;
}

TEST(HostEditCrash, RenamePathLeavesOldOrNewBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace)";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string report = InMountNamespace([&] {
    if (::mount("zorvan-test", dir.path().c_str(), "tmpfs", 0, "size=16m") != 0) return std::string("tmpfs failed");
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::string("no subreaper");
    const std::string path = dir / "hosts";
    return CrashReport("rename", KillEdits(dir.path(), path, [&](const std::string& bytes) { WriteBytes(path, bytes); }, kKills));
  });
  if (report == "skip") GTEST_SKIP() << "no private mount namespace here";
  std::printf("%s\n", report.c_str());
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
  EXPECT_EQ(report.find("rename: "), 0u) << report;
}

TEST(HostEditCrash, InPlacePathOnABindMountLeavesOldOrNewBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace)";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string report = InMountNamespace([&] {
    if (::mount("zorvan-test", dir.path().c_str(), "tmpfs", 0, "size=16m") != 0) return std::string("tmpfs failed");
    const std::string source = dir / "source";
    const std::string path = dir / "hosts";
    if (!WriteBytes(source, "") || !WriteBytes(path, "the file underneath the mount\n")) return std::string("setup");
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::string("bind mount failed");
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::string("no subreaper");
    // Written through the mount point: the same inode each time, as the in-place rewrite keeps it.
    return CrashReport("in place",
                       KillEdits(dir.path(), path, [&](const std::string& bytes) { WriteBytes(path, bytes); }, kKills));
  });
  if (report == "skip") GTEST_SKIP() << "no private mount namespace here";
  std::printf("%s\n", report.c_str());
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
  EXPECT_EQ(report.find("in place: "), 0u) << report;
}

// The in-place writer SIGKILLed at its ftruncate, the one step left after the whole new text is
// written (strace's fault injection hits it every time): the file must still read as a hosts file,
// the new text followed by nothing but line ends, never by a piece of an old line.
TEST(HostEditCrash, InPlaceKilledBeforeItsTruncateLeavesAWellFormedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace)";
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace not installed";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string old = "127.0.0.1\tlocalhost\n127.0.1.1\tpc7\n10.0.0.5 SERVER\n\n::1 ip6-localhost ip6-loopback\n"
                          "ff02::1 ip6-allnodes\nff02::2 ip6-allrouters\n";
  std::string removed = old;
  removed.erase(removed.find("10.0.0.5 SERVER"), 15);
  std::string inserted = old;
  inserted.insert(inserted.find("10.0.0.5"), "10.0.0.7 SERVER\n");
  struct Case {
    const char* edit;
    const char* address;
    const std::string& expected;
  };
  const std::string report = InMountNamespace([&] {
    std::string errors;
    if (::mount("zorvan-test", dir.path().c_str(), "tmpfs", 0, "size=16m") != 0) return std::string("tmpfs failed");
    const std::string source = dir / "source";
    const std::string path = dir / "hosts";
    if (!WriteBytes(source, "") || !WriteBytes(path, "")) return std::string("setup");
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::string("bind mount failed");
    for (const Case& c : {Case{"remove", "10.0.0.5", removed}, Case{"insert", "10.0.0.7", inserted}}) {
      WriteBytes(path, old);
      const testing::Run run = testing::RunCapture(
          {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=ftruncate", "-e",
           "inject=ftruncate:signal=KILL", std::string(ZORVAN_TEST_HELPERS) + "/host_edit", c.edit, path, c.address,
           "SERVER"});
      const std::string now = ReadBytes(path);
      const bool wellFormed = now.compare(0, c.expected.size(), c.expected) == 0 &&
                              now.find_first_not_of('\n', c.expected.size()) == std::string::npos;
      if (run.spawnError != 0 || !WIFEXITED(run.status) || WEXITSTATUS(run.status) == 0) {
        errors += std::string(c.edit) + ": the writer was not killed\n";
      }
      if (!wellFormed) errors += std::string(c.edit) + ": left \"" + now + "\"\n";
      if (Entries(dir.path()) != std::vector<std::string>{"hosts", "source"}) errors += std::string(c.edit) + ": temporary left\n";
    }
    return errors;
  });
  if (report == "skip") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(report, "");
}

// A 4,096-byte hosts file on a file system with no block left: the insert needs a second block.
TEST(HostEditFull, FullFileSystemRefusesTheEditAndKeepsEveryByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace)";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(::mkdir((dir / "fs").c_str(), 0755), 0);
  ASSERT_TRUE(WriteBytes(dir / "hosts", "the file underneath the mount\n"));
  std::string old = "127.0.0.1 localhost\n127.0.1.1 pc7\n10.0.0.9 SERVER\n";
  while (old.size() < 4096 - 16) old += "# filler line\n";
  old.resize(4095, '#');
  old += '\n';
  const std::string report = InMountNamespace([&] {
    std::string errors;
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) errors += what + "\n";
    };
    const std::string fs = dir / "fs";
    if (::mount("zorvan-test", fs.c_str(), "tmpfs", 0, "size=64k") != 0) return std::string("tmpfs failed");
    const std::string source = fs + "/hosts";
    const std::string plain = fs + "/plain";
    const std::string point = dir / "hosts";
    expect(WriteBytes(source, old) && WriteBytes(plain, old), "setup");
    if (::mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::string("bind failed");
    // Fill every block left.
    const int filler = ::open((fs + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);

    for (const std::string& path : {point, plain}) {
      const int err = InsertHostEntry(path, "10.0.0.5", "SERVER");
      expect(err == ENOSPC, path + ": insert gave " + std::to_string(err));
      expect(ReadBytes(path) == old, path + ": old bytes changed");
    }
    expect(Entries(fs) == std::vector<std::string>{"filler", "hosts", "plain"}, "temporary file left");
    // Emptying a line needs no new block, in place.
    std::string emptied = old;
    emptied.replace(emptied.find("10.0.0.9 SERVER"), 15, "");
    expect(RemoveHostEntry(point, "10.0.0.9", "SERVER") == 0, "removal in place on the full file system");
    expect(ReadBytes(point) == emptied, "removal in place: bytes");
    // With room again the insert works.
    ::unlink((fs + "/filler").c_str());
    expect(InsertHostEntry(point, "10.0.0.5", "SERVER") == 0, "insert with room");
    std::string inserted = emptied;
    inserted.insert(inserted.find('\n', inserted.find('\n') + 1) + 1, "10.0.0.5 SERVER\n");
    expect(ReadBytes(point) == inserted, "insert with room: bytes");
    return errors;
  });
  if (report == "skip") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(report, "");
}

TEST(HostEditLeftovers, OnlyOurOwnTemporariesAreRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of another owner)";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "hosts";
  ASSERT_TRUE(WriteBytes(path, "a\nb\nc\n"));
  const std::vector<std::string> ours = {".hosts.zorvan-AbC123", ".hosts.zorvan-zzzzzz", ".hosts.zorvan-000000"};
  // An admin's own copies beside the file look like mkostemp's names but are not ours.
  const std::vector<std::string> plain = {".hosts.backup", ".hosts.240915", ".hosts.orig01", ".hosts.AbC123",
                                          ".hosts.zorvan-AbC12", ".hosts.zorvan-AbC1234", ".hosts.zorvan-Ab-123",
                                          ".other.zorvan-AbC123", "hosts.zorvan-AbC123", ".hosts.zorvan-F0reig"};
  std::vector<std::string> kept = plain;
  kept.insert(kept.end(), {".hosts.zorvan-DiR456", ".hosts.zorvan-LnK456", "link-target"});
  for (const std::string& name : ours) ASSERT_TRUE(WriteBytes(dir / name, "half a file"));
  for (const std::string& name : plain) ASSERT_TRUE(WriteBytes(dir / name, "not ours"));
  ASSERT_EQ(::chown((dir / ".hosts.zorvan-F0reig").c_str(), 4321, 4321), 0);
  ASSERT_EQ(::mkdir((dir / ".hosts.zorvan-DiR456").c_str(), 0700), 0);
  ASSERT_TRUE(WriteBytes(dir / "link-target", "a link's target"));
  ASSERT_EQ(::symlink("link-target", (dir / ".hosts.zorvan-LnK456").c_str()), 0);

  for (int round = 0; round < 2; ++round) {
    // First an edit that rewrites, then one with nothing to change: both clean up.
    if (round == 0) {
      ASSERT_EQ(InsertHostEntry(path, "10.0.0.5", "SERVER"), 0);
    } else {
      for (const std::string& name : ours) ASSERT_TRUE(WriteBytes(dir / name, "half a file"));
      ASSERT_EQ(RemoveHostEntry(path, "10.0.0.77", "SERVER"), 0);
    }
    std::vector<std::string> expected = kept;
    expected.push_back("hosts");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> left = Entries(dir.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected) << "round " << round;
  }
  EXPECT_EQ(ReadBytes(dir / "link-target"), "a link's target");
}

std::string Acl(const std::string& path) {
  return testing::RunCapture({"/usr/bin/getfacl", "--omit-header", "--absolute-names", "--numeric", path}).out;
}

bool SetAcl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/setfacl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testing::Run run = testing::RunCapture(argv);
  return run.spawnError == 0 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

// A default ACL on the folder gives every new file an access ACL. The rewrite keeps it where the
// old file had none (its entries limited by the old mode's group bits, the mode unchanged), and
// where the old file had an ACL of its own, that one stays exactly.
TEST(HostEditAcl, FolderDefaultReachesTheNewFileAndAFilesOwnAclIsKept) {
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl (package acl) not installed";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "hosts";
  struct Case {
    const char* label;
    bool folderDefault;
    bool ownAcl;
  };
  for (const Case& c : {Case{"default ACL on the folder, none on the file", true, false},
                        Case{"default ACL on the folder, the file's own ACL", true, true},
                        Case{"no default ACL, the file's own ACL", false, true}}) {
    ASSERT_TRUE(SetAcl({"-b", "-k", dir.path()}));
    ::unlink(path.c_str());
    ASSERT_TRUE(WriteBytes(path, "a\nb\nc\n"));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    if (c.ownAcl && !SetAcl({"-m", "u:1234:r--", path})) GTEST_SKIP() << "no ACLs on this file system";
    if (c.folderDefault && !SetAcl({"-d", "-m", "u:4321:rw-", dir.path()})) GTEST_SKIP() << "no default ACLs here";
    const std::string before = Acl(path);

    ASSERT_EQ(InsertHostEntry(path, "10.0.0.5", "SERVER"), 0) << c.label;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.label;
    const std::string after = Acl(path);
    if (c.ownAcl) {
      EXPECT_EQ(after, before) << c.label;
    } else {
      EXPECT_NE(after.find("user:4321:rw-\t#effective:r--\n"), std::string::npos) << c.label << "\n" << after;
      EXPECT_NE(after.find("mask::r--\n"), std::string::npos) << c.label << "\n" << after;
    }
    EXPECT_EQ(ReadBytes(path), "a\nb\n10.0.0.5 SERVER\nc\n");
  }
}

}  // namespace
}  // namespace zorvan
