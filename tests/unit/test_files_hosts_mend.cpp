// How install-client's one rewrite of /etc/hosts points SERVER at the teacher alone, on real files
// in a temporary folder: by a table of files, the new text and the lines SERVER was taken out of
// (another line naming SERVER with another address, earlier or later, in any case, as an alias,
// IPv6; our own entry and lines that give SERVER the teacher's address kept; an earlier attempt's
// entry replaced in its own line, so re-points add no lines); an entry already right is not rewritten at all, and a file that cannot be read
// says why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files/hosts.h"
#include "files_support.h"

namespace zorvan {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

struct MendCase {
  const char* label;
  std::string before;
  std::string earlier;  // the recorded address of an earlier attempt
  std::string after;    // the new text; equal to `before`: no rewrite
  std::vector<std::pair<int, std::string>> mended;  // line number and the line as it becomes
};

TEST(HostEntryMend, PointsServerAtTheTeacherAlone) {
  const std::string head = "127.0.0.1 localhost\n127.0.1.1 pc7\n";
  const std::vector<MendCase> cases = {
      {"entry there: nothing changes", head + "192.0.2.1 SERVER\n\n::1 ip6-localhost\n", "192.0.2.1",
       head + "192.0.2.1 SERVER\n\n::1 ip6-localhost\n", {}},
      {"entry elsewhere than line 3 stays where it is", head + "\n\n192.0.2.1 SERVER\n", "",
       head + "\n\n192.0.2.1 SERVER\n", {}},
      {"no entry: line 3", head + "\n", "", head + "192.0.2.1 SERVER\n\n", {}},
      {"earlier attempt's entry replaced in its line", head + "192.0.2.9 SERVER\n", "192.0.2.9",
       head + "192.0.2.1 SERVER\n", {}},
      {"earlier entry elsewhere: replaced there, twice: the second emptied",
       head + "\n192.0.2.9 SERVER\r\n192.0.2.9 SERVER", "192.0.2.9", head + "\n192.0.2.1 SERVER\r\n", {}},
      {"earlier entry emptied where the entry is there already", head + "192.0.2.9 SERVER\n192.0.2.1 SERVER\n",
       "192.0.2.9", head + "\n192.0.2.1 SERVER\n", {}},
      {"an earlier line as an alias in another case", "127.0.0.1 localhost\n10.0.0.9 teacher Server\n\n", "",
       "127.0.0.1 localhost\n10.0.0.9 teacher\n192.0.2.1 SERVER\n\n", {{2, "10.0.0.9 teacher"}}},
      {"a later line takes part too", head + "192.0.2.1 SERVER\n10.0.0.9 SERVER\n", "192.0.2.1",
       head + "192.0.2.1 SERVER\n#10.0.0.9 SERVER\n", {{4, "#10.0.0.9 SERVER"}}},
      {"the only name: commented out, not emptied", head + "\n10.0.0.9\tserver # the old teacher\n", "",
       head + "192.0.2.1 SERVER\n\n#10.0.0.9\tserver # the old teacher\n",
       {{4, "#10.0.0.9\tserver # the old teacher"}}},
      {"first of several names, tabs and comment kept", "a\nb\n10.0.0.9\tSERVER\tteacher  # room 5\n", "",
       "a\nb\n192.0.2.1 SERVER\n10.0.0.9\tteacher  # room 5\n", {{3, "10.0.0.9\tteacher  # room 5"}}},
      {"named twice on one line", "a\nb\n10.0.0.9 server teacher SERVER\n", "",
       "a\nb\n192.0.2.1 SERVER\n10.0.0.9 teacher\n", {{3, "10.0.0.9 teacher"}}},
      {"on the loopback line", "127.0.0.1 localhost server\nb\n", "",
       "127.0.0.1 localhost\nb\n192.0.2.1 SERVER\n", {{1, "127.0.0.1 localhost"}}},
      {"IPv6 line", head + "\nfe80::1 SERVER teacher6\n", "", head + "192.0.2.1 SERVER\n\nfe80::1 teacher6\n",
       {{4, "fe80::1 teacher6"}}},
      {"CR LF line keeps its ending", "a\r\nb\r\n10.0.0.9 teacher SERVER\r\n", "",
       "a\r\nb\r\n192.0.2.1 SERVER\r\n10.0.0.9 teacher\r\n", {{3, "10.0.0.9 teacher"}}},
      {"the teacher's address under another name or spelling stays",
       "a\nb\n192.0.2.1 teacher SERVER\n192.0.2.01 SERVER\n", "", "a\nb\n192.0.2.1 SERVER\n192.0.2.1 teacher SERVER\n192.0.2.01 SERVER\n", {}},
      {"names that only look alike stay", "a\nb\n10.0.0.9 SERVERS MAIN_SERVER\n# 10.0.0.9 SERVER\n10.0.0.* SERVER\n", "",
       "a\nb\n192.0.2.1 SERVER\n10.0.0.9 SERVERS MAIN_SERVER\n# 10.0.0.9 SERVER\n10.0.0.* SERVER\n", {}},
      {"a commented name is no name", "a\nb\n10.0.0.9 teacher #SERVER\n", "",
       "a\nb\n192.0.2.1 SERVER\n10.0.0.9 teacher #SERVER\n", {}},
      {"earlier entry replaced, an earlier alias line mended",
       "a\n10.0.0.9 old SERVER\n192.0.2.9 SERVER\n", "192.0.2.9",
       "a\n10.0.0.9 old\n192.0.2.1 SERVER\n", {{2, "10.0.0.9 old"}}},
      {"empty file", "", "", "192.0.2.1 SERVER\n", {}},
  };
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "hosts";
  for (const MendCase& c : cases) {
    ASSERT_TRUE(WriteBytes(path, c.before));
    const HostsPlan plan = PlanHostEntry(path, "192.0.2.1", c.earlier, "SERVER");
    EXPECT_EQ(plan.error, 0) << c.label;
    EXPECT_EQ(plan.rewrite, c.after != c.before) << c.label;
    EXPECT_EQ(plan.rewrite ? plan.text : c.before, c.after) << c.label;
    std::vector<std::pair<int, std::string>> mended;
    for (const HostLineMend& m : plan.mends) mended.emplace_back(m.before.number, m.after);
    EXPECT_EQ(mended, c.mended) << c.label;
    EXPECT_EQ(ReadBytes(path), c.before) << c.label << ": planning writes nothing";
    // What is mended is what the resolver would have taken instead of the teacher.
    if (plan.rewrite) {
      ASSERT_TRUE(WriteBytes(path, plan.text));
      const std::optional<HostLine> first = FindHostLine(path, "SERVER");
      ASSERT_TRUE(first) << c.label;
      EXPECT_TRUE(SameAddress(first->address, "192.0.2.1")) << c.label << ": " << first->line;
      EXPECT_FALSE(PlanHostEntry(path, "192.0.2.1", "192.0.2.1", "SERVER").rewrite) << c.label << ": settled";
    }
  }
}

TEST(HostEntryMend, TheLineMendedIsQuotedWithItsAddress) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "hosts";
  ASSERT_TRUE(WriteBytes(path, "a\r\n10.0.0.9 teacher Server\r\n"));
  const HostsPlan plan = PlanHostEntry(path, "192.0.2.1", "", "SERVER");
  ASSERT_EQ(plan.mends.size(), 1u);
  EXPECT_EQ(plan.mends[0].before.number, 2);
  EXPECT_EQ(plan.mends[0].before.address, "10.0.0.9");
  EXPECT_EQ(plan.mends[0].before.line, "10.0.0.9 teacher Server");
}

TEST(HostEntryMend, AFileThatCannotBeReadSaysWhy) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(PlanHostEntry(dir / "missing", "192.0.2.1", "", "SERVER").error, ENOENT);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  EXPECT_NE(PlanHostEntry(dir / "folder", "192.0.2.1", "", "SERVER").error, 0);
}

}  // namespace
}  // namespace zorvan
