// The host-entry edits on real hosts files in a temporary folder: the resulting bytes by a table
// of cases, which line the resolver takes for a name (a table), then what the safe rewrite must
// keep (owner, group, mode, a user attribute, a symlink as a link, an untouched file when nothing
// changes), files it must leave alone (missing, immutable), and a file that is a bind mount point, edited in a private mount namespace of a
// forked child so the machine's own mounts are never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "files/hosts.h"
#include "files_support.h"

namespace zorvan {
namespace {

using testing::Exists;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

constexpr const char* kTypical = "127.0.0.1 localhost\n127.0.1.1 pc7\n\n::1 localhost ip6-localhost ip6-loopback\n";

enum class Edit { kInsert, kRemove };

// The same edit is made times times in a row on one file, without restoring before in between;
// after is compared byte for byte, line ends included.
struct HostsCase {
  const char* label;
  std::string before;
  Edit edit;
  std::string address;
  int times;
  std::string after;
};

TEST(HostEntry, EditsByTable) {
  const std::vector<HostsCase> cases = {
      {"typical file: entry becomes line 3", kTypical, Edit::kInsert, "10.0.0.5", 1,
       "127.0.0.1 localhost\n127.0.1.1 pc7\n10.0.0.5 SERVER\n\n::1 localhost ip6-localhost ip6-loopback\n"},
      {"inserted twice: two entries", kTypical, Edit::kInsert, "10.0.0.5", 2,
       "127.0.0.1 localhost\n127.0.1.1 pc7\n10.0.0.5 SERVER\n10.0.0.5 SERVER\n\n"
       "::1 localhost ip6-localhost ip6-loopback\n"},
      // The new line takes the ending of the line above it.
      {"CR LF file stays CR LF", "a\r\nb\r\nc\r\n", Edit::kInsert, "10.0.0.5", 1,
       "a\r\nb\r\n10.0.0.5 SERVER\r\nc\r\n"},
      {"LF line 2 in a mixed file", "a\r\nb\nc\r\n", Edit::kInsert, "10.0.0.5", 1, "a\r\nb\n10.0.0.5 SERVER\nc\r\n"},
      {"no final line end", "a\nb\nc", Edit::kInsert, "10.0.0.5", 1, "a\nb\n10.0.0.5 SERVER\nc"},
      {"empty third line counts", "a\nb\n\n", Edit::kInsert, "10.0.0.5", 1, "a\nb\n10.0.0.5 SERVER\n\n"},
      {"two lines: entry goes last", "a\nb\n", Edit::kInsert, "10.0.0.5", 1, "a\nb\n10.0.0.5 SERVER\n"},
      {"two lines, last unended", "a\nb", Edit::kInsert, "10.0.0.5", 1, "a\nb\n10.0.0.5 SERVER\n"},
      {"two CR LF lines", "a\r\nb\r\n", Edit::kInsert, "10.0.0.5", 1, "a\r\nb\r\n10.0.0.5 SERVER\r\n"},
      {"one line", "127.0.0.1 localhost\n", Edit::kInsert, "10.0.0.5", 1, "127.0.0.1 localhost\n10.0.0.5 SERVER\n"},
      {"one unended line", "127.0.0.1 localhost", Edit::kInsert, "10.0.0.5", 1,
       "127.0.0.1 localhost\n10.0.0.5 SERVER\n"},
      {"empty file", "", Edit::kInsert, "10.0.0.5", 1, "10.0.0.5 SERVER\n"},
      {"short file filled by repeated inserts", "a\n", Edit::kInsert, "10.0.0.5", 3,
       "a\n10.0.0.5 SERVER\n10.0.0.5 SERVER\n10.0.0.5 SERVER\n"},

      {"only the exact entry is emptied",
       "127.0.0.1 localhost\n10.0.0.5 SERVER\n10.0.0.55 SERVER\n10-0-0-5 SERVER\n110.0.0.5 SERVER\n", Edit::kRemove,
       "10.0.0.5", 1, "127.0.0.1 localhost\n\n10.0.0.55 SERVER\n10-0-0-5 SERVER\n110.0.0.5 SERVER\n"},
      {"every copy emptied, lines kept", "a\n10.0.0.5 SERVER\nb\n10.0.0.5 SERVER\nc\n", Edit::kRemove, "10.0.0.5", 1,
       "a\n\nb\n\nc\n"},
      {"CR LF ending kept", "a\r\n10.0.0.5 SERVER\r\nb\r\n", Edit::kRemove, "10.0.0.5", 1, "a\r\n\r\nb\r\n"},
      {"first line", "10.0.0.5 SERVER\nb\n", Edit::kRemove, "10.0.0.5", 1, "\nb\n"},
      {"unended last line", "a\n10.0.0.5 SERVER", Edit::kRemove, "10.0.0.5", 1, "a\n"},
      {"entry inside longer lines untouched",
       "10.0.0.5 SERVER extra\n# 10.0.0.5 SERVER\n 10.0.0.5 SERVER\n10.0.0.5 SERVERS\n10.0.0.5  SERVER\n"
       "10.0.0.5\tSERVER\n10.0.0.5 server\n10.0.0.5 SERVER\r\r\n",
       Edit::kRemove, "10.0.0.5", 1,
       "10.0.0.5 SERVER extra\n# 10.0.0.5 SERVER\n 10.0.0.5 SERVER\n10.0.0.5 SERVERS\n10.0.0.5  SERVER\n"
       "10.0.0.5\tSERVER\n10.0.0.5 server\n10.0.0.5 SERVER\r\r\n"},
      {"address is no pattern", "10.0.0.5 SERVER\n10.0.0.* SERVER\n10x0x0x5 SERVER\n", Edit::kRemove, "10.0.0.*", 1,
       "10.0.0.5 SERVER\n\n10x0x0x5 SERVER\n"},
      {"empty address removes nothing", "10.0.0.5 SERVER\n SERVER\nSERVER\n", Edit::kRemove, "", 1,
       "10.0.0.5 SERVER\n SERVER\nSERVER\n"},
      {"no entry: nothing changes", kTypical, Edit::kRemove, "10.0.0.5", 1, kTypical},
  };
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const HostsCase& c : cases) {
    // All rows share this path, so each must first write its own before over what the last row
    // left.
    const std::string path = dir / "hosts";
    ASSERT_TRUE(WriteBytes(path, c.before));
    for (int i = 0; i < c.times; ++i) {
      if (c.edit == Edit::kInsert) {
        InsertHostEntry(path, c.address, "SERVER");
      } else {
        RemoveHostEntry(path, c.address, "SERVER");
      }
    }
    EXPECT_EQ(ReadBytes(path), c.after) << c.label;
  }
}

// The address field's rule: what it lets through is written into /etc/hosts as typed, so it must
// mean there what the user read ("010" would be octal 8 to the resolver).
TEST(HostEntry, OnlyADottedQuadIsAnAddress) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.1", true},         {"0.0.0.0", true},          {"255.255.255.255", true}, {"192.168.100.200", true},
      {"1.2.3.4", true},          {"10.0.1", false},          {"10.0.0.1.", false},      {".10.0.0.1", false},
      {"10..0.1", false},         {"10.0.0.256", false},      {"300.1.1.1", false},      {"010.0.0.1", false},
      {"10.0.0.01", false},       {"00.0.0.0", false},        {"1.2.3.4 evil", false},   {"0.0.0.0 mos.ru", false},
      {"1.2.3.4\tx", false},      {"#10.0.0.1", false},       {" 10.0.0.1", false},      {"10.0.0.1 ", false},
      {"10.0.0.1a", false},       {"+1.2.3.4", false},        {"1.2.3.-4", false},       {"0x7f.0.0.1", false},
      {"1234.1.1.1", false},      {"1.2.3.4.5", false},       {"", false},               {"...", false},
      {"١.٢.٣.٤", false},         {std::string("1.2.3.4\0", 8), false},
  };
  for (const auto& [text, accepted] : cases) EXPECT_EQ(IsDottedQuad(text), accepted) << text;
}

// Which line the C library's resolver takes for a name: the first line with a valid address
// whose names (any field after the address, up to a '#') hold it, compared without regard to case.
TEST(HostEntry, FindsTheLineTheResolverTakesForAName) {
  struct Case {
    const char* label;
    std::string text;
    int number;  // 0: no line names it
    std::string address;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"our entry on line 3", "127.0.0.1 localhost\n127.0.1.1 pc7\n10.0.0.5 SERVER\n\n", 3, "10.0.0.5", "10.0.0.5 SERVER"},
      {"an earlier line in other case wins", "127.0.0.1 localhost\n10.0.0.9 server\n10.0.0.5 SERVER\n", 2, "10.0.0.9",
       "10.0.0.9 server"},
      {"an alias field counts", "127.0.0.1 localhost\n10.0.0.9\tteacher.school teacher Server\n10.0.0.5 SERVER\n", 2,
       "10.0.0.9", "10.0.0.9\tteacher.school teacher Server"},
      {"comments do not", "# 10.0.0.9 SERVER\n127.0.0.1 localhost # SERVER\n10.0.0.9 teacher#SERVER\n10.0.0.5 SERVER\n", 4,
       "10.0.0.5", "10.0.0.5 SERVER"},
      {"longer names do not", "10.0.0.9 SERVERS server.school\n10.0.0.5 SERVER\n", 2, "10.0.0.5", "10.0.0.5 SERVER"},
      {"lines without a valid address are skipped", "10-0-0-5 SERVER\nSERVER\n10.0.0.256 SERVER\n10.0.0.5 SERVER\n", 4,
       "10.0.0.5", "10.0.0.5 SERVER"},
      {"an IPv6 line counts", "::1 localhost server\n10.0.0.5 SERVER\n", 1, "::1", "::1 localhost server"},
      {"CR LF line, quoted without its line end", "a\r\n10.0.0.9 SERVER\r\n", 2, "10.0.0.9", "10.0.0.9 SERVER"},
      {"blanks around the fields", "  10.0.0.9   SERVER  \n", 1, "10.0.0.9", "  10.0.0.9   SERVER  "},
      {"a last line without line end", "a b\n010.0.0.5 SERVER", 2, "010.0.0.5", "010.0.0.5 SERVER"},
      {"no line names it", kTypical, 0, "", ""},
  };
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "hosts";
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteBytes(path, c.text));
    const std::optional<HostLine> found = FindHostLine(path, "SERVER");
    EXPECT_EQ(found ? found->number : 0, c.number) << c.label;
    // Past this point found is dereferenced; a row that wrongly found nothing has already failed
    // on its number.
    if (!found) continue;
    EXPECT_EQ(found->address, c.address) << c.label;
    EXPECT_EQ(found->line, c.line) << c.label;
  }
  // A file that cannot be found gives the same empty answer as a file in which no line has the
  // name.
  EXPECT_FALSE(FindHostLine(dir / "absent", "SERVER"));
}

// An address from a hosts line against a typed dotted quad, by the value the resolver reads.
TEST(HostEntry, SameAddressByValue) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"10.0.0.5", "10.0.0.5", true}, {"10.0.0.9", "10.0.0.5", false}, {"010.0.0.5", "10.0.0.5", false},
      {"10.0.0.05", "10.0.0.5", true}, {"::1", "10.0.0.5", false},     {"::ffff:10.0.0.5", "10.0.0.5", false},
  };
  for (const auto& [line, typed, same] : cases) EXPECT_EQ(SameAddress(line, typed), same) << line << " " << typed;
}

TEST(HostEntry, InsertThenRemoveLeavesAnEmptyLineInItsPlace) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "hosts";
  ASSERT_TRUE(WriteBytes(path, kTypical));
  InsertHostEntry(path, "10.0.0.5", "SERVER");
  RemoveHostEntry(path, "10.0.0.5", "SERVER");
  EXPECT_EQ(ReadBytes(path), "127.0.0.1 localhost\n127.0.1.1 pc7\n\n\n::1 localhost ip6-localhost ip6-loopback\n");
}

// More entries than one writev call takes: every one emptied, every other line kept in order.
TEST(HostEntry, RemovesMoreEntriesThanOneWriteTakes) {
  std::string before;
  std::string after;
  for (int i = 0; i < 3000; ++i) {
    const std::string other = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " pc" +
                              std::to_string(i) + "\n";
    before += other + "10.0.0.5 SERVER\n";
    // The added line end is the one the emptied entry leaves behind.
    after += other + "\n";
  }
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "hosts";
  ASSERT_TRUE(WriteBytes(path, before));
  RemoveHostEntry(path, "10.0.0.5", "SERVER");
  // Compared as a bool, so that a failure does not print two texts of 6000 lines each.
  EXPECT_TRUE(ReadBytes(path) == after);
}

// The -A option lists dot files too, so a hidden temporary file would be seen, but leaves out "."
// and "..". ls sorts its output, which lets callers compare against a vector in a fixed order.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  const testing::Run run = testing::RunCapture({"/bin/ls", "-A", folder});
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

// A folder whose file system takes user.* attributes: /tmp, else the build folder.
std::string AttributeFolder() {
  // Writing an attribute to a real file is the test, since support depends on the file system
  // mounted there. The build folder is returned without such a trial; if it refuses attributes
  // too, the setxattr assertion in the test that uses it fails.
  TempDir probe;
  if (probe.ok() && WriteBytes(probe / "f", "") &&
      ::setxattr((probe / "f").c_str(), "user.zorvan", "1", 1, 0) == 0) {
    return "/tmp";
  }
  return ZORVAN_BINARY_DIR;
}

// Gives the file an owner, group, mode and attribute that a newly created file would not have by
// itself, then checks after each edit that the replacement carries them all.
TEST(HostEntry, RewriteKeepsOwnerGroupModeAndAttributes) {
  TempDir dir(AttributeFolder());
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "hosts";
  ASSERT_TRUE(WriteBytes(path, kTypical));
  // Giving a file away to another user takes privilege, so without root the rest cannot be set up.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  // Ten bytes with a NUL after the fourth: a copy that measured the value as a C string would keep
  // only "kept".
  const std::string value("kept\0value", 10);
  ASSERT_EQ(::setxattr(path.c_str(), "user.zorvan.label", value.data(), value.size(), 0), 0) << std::strerror(errno);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // The order matters: the removal needs the entry the insert has just written, otherwise it would
  // change nothing and the inode would stay the same.
  for (const Edit edit : {Edit::kInsert, Edit::kRemove}) {
    if (edit == Edit::kInsert) {
      InsertHostEntry(path, "10.0.0.5", "SERVER");
    } else {
      RemoveHostEntry(path, "10.0.0.5", "SERVER");
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten in place";
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 8765u);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    char got[64] = {};
    const ssize_t size = ::getxattr(path.c_str(), "user.zorvan.label", got, sizeof got);
    // getxattr returns -1 on failure; taking the size as 0 then gives an empty string, which fails
    // the comparison instead of turning into a huge length.
    EXPECT_EQ(std::string(got, size > 0 ? static_cast<std::size_t>(size) : 0), value);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"hosts"}) << "no temporary file left behind";
    // The next edit is compared with the file it replaces, not with the first one, whose freed
    // inode number the file system may hand out again.
    before = after;
  }
  EXPECT_EQ(ReadBytes(path), "127.0.0.1 localhost\n127.0.1.1 pc7\n\n\n::1 localhost ip6-localhost ip6-loopback\n");
}

// The link is relative, so it has to be resolved from the folder that holds it, not from the
// working directory. The edit must reach real/hosts and leave the link in place; a rename onto the
// link's own path would turn it into a regular file.
TEST(HostEntry, SymlinkIsFollowedAndStaysALink) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  const std::string target = dir / "real/hosts";
  const std::string link = dir / "hosts";
  ASSERT_TRUE(WriteBytes(target, kTypical));
  ASSERT_EQ(::symlink("real/hosts", link.c_str()), 0);

  InsertHostEntry(link, "10.0.0.5", "SERVER");

  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a regular file.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadBytes(target),
            "127.0.0.1 localhost\n127.0.1.1 pc7\n10.0.0.5 SERVER\n\n::1 localhost ip6-localhost ip6-loopback\n");
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"hosts", "real"}));
  // Both folders are listed, because a temporary file could be left beside the link or beside its
  // target.
  EXPECT_EQ(Entries(dir / "real"), std::vector<std::string>{"hosts"});
}

// A removal that matches nothing, and one with an empty address, must not replace the file: an
// unchanged inode shows that no rename took place, and the bytes show that the content is as
// before.
TEST(HostEntry, NothingToRemoveLeavesTheFileItselfAlone) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "hosts";
  ASSERT_TRUE(WriteBytes(path, kTypical));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  RemoveHostEntry(path, "10.0.0.5", "SERVER");
  RemoveHostEntry(path, "", "SERVER");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadBytes(path), kTypical);
}

// Neither edit may create the file. The second half repeats this for a link whose target does not
// exist: the insert reports ENOENT, does not create the target and keeps the link.
TEST(HostEntry, MissingFileIsLeftMissingQuietly) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "hosts";
  EXPECT_EQ(ENOENT, InsertHostEntry(path, "10.0.0.5", "SERVER"));
  EXPECT_EQ(ENOENT, RemoveHostEntry(path, "10.0.0.5", "SERVER"));
  EXPECT_FALSE(Exists(path));
  ASSERT_EQ(::symlink("nowhere", path.c_str()), 0);
  EXPECT_EQ(ENOENT, InsertHostEntry(path, "10.0.0.5", "SERVER"));
  EXPECT_FALSE(Exists(dir / "nowhere"));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"hosts"});
}

// The caller tells the user why an entry could not be written, so each edit says what stopped it.
TEST(HostEntry, EditsReportWhatStoppedThem) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string folder = dir / "hosts";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // A folder in place of the file is an error with its own code, so it can be told from a missing
  // file.
  EXPECT_EQ(EISDIR, InsertHostEntry(folder, "10.0.0.5", "SERVER"));
  const std::string path = dir / "plain";
  ASSERT_TRUE(WriteBytes(path, kTypical));
  EXPECT_EQ(0, InsertHostEntry(path, "10.0.0.5", "SERVER"));
  EXPECT_EQ(0, RemoveHostEntry(path, "10.0.0.5", "SERVER"));
  // Finding no entry counts as success, so a removal can be repeated without being reported as a
  // failure.
  EXPECT_EQ(0, RemoveHostEntry(path, "10.0.0.5", "SERVER"));  // nothing left to remove
}

// Clears the immutable flag again before the folder is removed.
class ImmutableFlag {
 public:
  // Whether the flag could be set is remembered in set_, which tells the test to skip and the
  // destructor whether there is anything to undo.
  explicit ImmutableFlag(const std::string& path) : path_(path) { set_ = Apply(true); }
  ~ImmutableFlag() {
    // An immutable file cannot be unlinked, so a flag left on would keep the temporary folder from
    // being removed.
    if (set_) Apply(false);
  }
  // With copies, the first one destroyed would clear the flag while the others still counted on
  // it.
  ImmutableFlag(const ImmutableFlag&) = delete;
  ImmutableFlag& operator=(const ImmutableFlag&) = delete;
  ImmutableFlag(ImmutableFlag&&) = delete;
  ImmutableFlag& operator=(ImmutableFlag&&) = delete;
  bool set() const { return set_; }

 private:
  bool Apply(bool on) {
    // Read-only is enough for the flag calls, and it is needed when clearing: an immutable file
    // cannot be opened for writing.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first, since the set call replaces them all. If reading fails,
    // the && below keeps the zero in flags from being written over them.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  std::string path_;
  bool set_ = false;
};

// Even root cannot write an immutable file; the edit must neither throw nor work around it.
TEST(HostEntry, UnwritableFileIsLeftAloneQuietly) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "hosts";
  ASSERT_TRUE(WriteBytes(path, kTypical));
  // Declared after dir, so it is destroyed first and the flag is gone by the time the folder is
  // cleaned up.
  const ImmutableFlag immutable(path);
  if (!immutable.set()) GTEST_SKIP() << "cannot set the immutable flag here";
  EXPECT_EQ(EPERM, InsertHostEntry(path, "10.0.0.5", "SERVER"));
  EXPECT_EQ(ReadBytes(path), kTypical);
  // The file name alone must remain: a temporary file made before the refusal has to be gone too.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"hosts"});
}

// The mount point is the fifth field of a mountinfo line, after the mount id, parent id, device
// and root. The kernel writes blanks in a path as \040, so a path that contains one would not
// match here.
bool IsMountPointInTable(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == path) return true;
  }
  return false;
}

// These are exit statuses of the forked child. After kSetupFailed the names count on as 11, 12 and
// 13, the numbers spelled out in the test's failure message, so a new name must not go in between
// without changing that text.
enum ChildResult : int { kOk = 0, kCannotUnshare = 77, kSetupFailed = 10, kNotChanged, kNotMounted, kTempLeft };

// Runs in the forked child, inside its own private mount namespace.
int EditBindMountedFile(const std::string& folder) {
  // A new mount namespace takes privilege; a refusal has its own status, so that the test is
  // skipped and not failed.
  if (::unshare(CLONE_NEWNS) != 0) return kCannotUnshare;
  // A new namespace keeps the propagation of the mounts it copies. Where / is shared, the bind
  // mount below would spread to the parent's namespace; making the whole tree private first
  // prevents that.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kCannotUnshare;
  const std::string source = folder + "/source";
  const std::string point = folder + "/hosts";
  if (::mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) return kSetupFailed;
  // Makes sure the mount is really seen at this path, since otherwise the edit would meet an
  // ordinary file and the result would prove nothing.
  if (!IsMountPointInTable(point)) return kSetupFailed;

  // Linux refuses to rename over a mount point in the caller's namespace, so here the new text has
  // to be written into the existing file.
  InsertHostEntry(point, "10.0.0.5", "SERVER");

  const std::string expected =
      "127.0.0.1 localhost\n127.0.1.1 pc7\n10.0.0.5 SERVER\n\n::1 localhost ip6-localhost ip6-loopback\n";
  // Both paths lead to the same inode, so the new text must show through source as well.
  if (ReadBytes(point) != expected || ReadBytes(source) != expected) return kNotChanged;
  if (!IsMountPointInTable(point)) return kNotMounted;
  if (Entries(folder) != std::vector<std::string>{"hosts", "source"}) return kTempLeft;
  return kOk;
}

// The two files start with different texts, so what is read at hosts tells whether the mount or
// the file beneath it was reached.
TEST(HostEntry, BindMountedFileIsRewrittenInPlace) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(WriteBytes(dir / "source", kTypical));
  ASSERT_TRUE(WriteBytes(dir / "hosts", "the file underneath the mount\n"));

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit ends the child without running destructors or exit handlers, so the temporary folder,
  // which the parent still needs, and the test runner's state are left to the parent.
  if (pid == 0) ::_exit(EditBindMountedFile(dir.path()));
  int status = 0;
  // A signal can interrupt the wait before the child ends; only that case is tried again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotUnshare) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), kOk) << "10 setup, 11 content not changed, 12 no longer mounted, 13 temporary left";
  // The child's namespace died with it: outside, the file under the mount point is untouched.
  EXPECT_EQ(ReadBytes(dir / "hosts"), "the file underneath the mount\n");
}

}  // namespace
}  // namespace zorvan
