// epoptes-client's settings file read as the shell it is: a table of files, each with the lines
// that point the client elsewhere (commented out by the mend), the first line that cannot be judged,
// and the text once mended; the mended text must point nowhere any more, and it must still be
// a file /bin/sh sources without error, giving SERVER and PORT epoptes-client's own defaults. The
// files on which the two readers this one replaced disagreed, each held against the answer of the
// real /bin/sh sourcing it: the value where it can be known without running the file, else the
// line named as unclear (install-client refuses it, diagnose says so) or the value as unknown.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "files/epoptes_defaults.h"
#include "files_support.h"

namespace zorvan {
namespace {

struct SettingsCase {
  const char* label;
  std::string text;
  std::vector<int> pointing;  // line numbers
  int unclear;                // line number, 0: none
};

// The file as the package ships it.
const std::string kShipped =
    "# The server where epoptes-client will be connecting to.\n#SERVER=server\n\n"
    "# The port where the server will be listening on\n#PORT=789\n\n"
    "# Set Wake On LAN for devices that support it. Comment it out to disable it.\nWOL=g\n";

TEST(ClientSettings, ReadsAsTheClientSourcesThem) {
  const std::vector<SettingsCase> cases = {
      {"as shipped", kShipped, {}, 0},
      {"empty", "", {}, 0},
      {"SERVER set, as the manual sets a pupil up", kShipped + "SERVER=192.0.2.9\n", {9}, 0},
      {"PORT set", "PORT=790\n", {1}, 0},
      {"both, on their own lines", "SERVER=teacher\nWOL=g\nPORT=7890\n", {1, 3}, 0},
      {"both on one line", "SERVER=teacher PORT=790\n", {1}, 0},
      {"exported", "export SERVER=192.0.2.9\nexport PORT\n", {1}, 0},
      {"leading and trailing blanks, a comment after", "  \tSERVER=192.0.2.9\t # the old teacher\n", {1}, 0},
      {"double quoted", "SERVER=\"192.0.2.9\"\n", {1}, 0},
      {"single quoted", "PORT='790'\n", {1}, 0},
      {"an expansion", "SERVER=$TEACHER\nPORT=\"${TEACHER_PORT:-789}\"\n", {1, 2}, 0},
      {"a command substitution", "SERVER=$(cat /etc/teacher)\n", {1}, 0},
      {"emptied", "SERVER=\n", {1}, 0},
      {"the defaults themselves stay", "SERVER=server\nSERVER='SERVER'\nexport PORT=\"789\"\nPORT=789 # default\n", {}, 0},
      {"a CR is part of the value", "SERVER=server\r\nWOL=g\r\n", {1}, 0},
      {"commented", "#SERVER=192.0.2.9\n  # PORT=790\n", {}, 0},
      {"names only alike", "MAIN_SERVER=192.0.2.9\nSERVER_PORT=1\nMY_PORT=2\n", {}, 0},
      {"reading the value is no setting", "WOL=g\nX=\"$SERVER:${PORT}\"\n", {}, 0},
      {"inside an if", "if [ -e /x ]; then\n  SERVER=192.0.2.9\nfi\n", {}, 2},
      {"after an if, the top level again", "if true; then\n  WOL=g\nfi\nSERVER=192.0.2.9\n", {4}, 0},
      {"inside a function", "f() {\n  SERVER=192.0.2.9\n}\n", {}, 2},
      {"inside a subshell", "(\n  PORT=790\n)\n", {}, 2},
      {"after &&", "[ -e /x ] && SERVER=192.0.2.9\n", {}, 1},
      {"on the line after &&", "[ -e /x ] &&\n  SERVER=192.0.2.9\n", {}, 2},
      {"continued by a backslash", "SERVER=192.0.2.9 \\\n  PORT=790\n", {}, 1},
      {"the line a backslash continues", "WOL=g \\\n  SERVER=192.0.2.9\n", {}, 2},
      {"inside a quote over two lines", "NOTE=\"a\nSERVER=192.0.2.9\"\n", {}, 2},
      {"two commands on a line", "WOL=g; SERVER=192.0.2.9\n", {}, 1},
      {"an assignment before a command", "SERVER=192.0.2.9 true\n", {}, 1},
      {"unset", "unset SERVER\n", {}, 1},
      {"a default expansion that sets", ": ${SERVER:=192.0.2.9}\n", {}, 1},
      {"readonly", "readonly PORT=790\n", {}, 1},
      {"a plain line before an unclear one", "PORT=790\nunset SERVER\n", {1}, 2},
      {"no final line end", "WOL=g\nSERVER=192.0.2.9", {2}, 0},
  };
  for (const SettingsCase& c : cases) {
    const ClientSettings settings = ReadClientSettings(c.text);
    std::vector<int> pointing;
    for (const SettingLine& line : settings.pointing) pointing.push_back(line.number);
    EXPECT_EQ(pointing, c.pointing) << c.label;
    EXPECT_EQ(settings.unclear ? settings.unclear->number : 0, c.unclear) << c.label;
    if (settings.unclear || settings.pointing.empty()) continue;
    const std::string mended = CommentedOut(c.text, settings.pointing);
    const ClientSettings after = ReadClientSettings(mended);
    EXPECT_TRUE(after.pointing.empty()) << c.label << ": " << mended;
    EXPECT_FALSE(after.unclear) << c.label << ": " << mended;
    // As epoptes-client sources it, after its own defaults.
    testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir / "epoptes-client";
    ASSERT_TRUE(testing::WriteBytes(file, mended));
    const testing::Run run = testing::RunCapture(
        {"/bin/sh", "-c", "SERVER=server PORT=789; . \"$1\" && printf '%s:%s' \"$SERVER\" \"$PORT\"", "sh", file});
    EXPECT_EQ(run.status, 0) << c.label;
    EXPECT_EQ(run.out, "server:789") << c.label << ": " << mended;
  }
}

TEST(ClientSettings, CommentingOutKeepsEveryOtherByte) {
  const std::string text = "WOL=g\r\n  SERVER=\"192.0.2.9\" # old\r\nPORT=790";
  const ClientSettings settings = ReadClientSettings(text);
  ASSERT_EQ(settings.pointing.size(), 2u);
  EXPECT_EQ(settings.pointing[0].line, "  SERVER=\"192.0.2.9\" # old\r");
  EXPECT_EQ(settings.pointing[0].offset, 7u);
  EXPECT_EQ(CommentedOut(text, settings.pointing), "WOL=g\r\n#  SERVER=\"192.0.2.9\" # old\r\n#PORT=790");
}

// What sh makes of SERVER and PORT: the file sourced after epoptes-client's own defaults.
std::string ShAnswer(const std::string& text) {
  testing::TempDir dir;
  const std::string file = dir / "epoptes-client";
  if (!dir.ok() || !testing::WriteBytes(file, text)) return "<not written>";
  const testing::Run run = testing::RunCapture(
      {"/bin/sh", "-c", "SERVER=server PORT=789; . \"$1\"; printf '%s:%s' \"$SERVER\" \"$PORT\"", "sh", file});
  return run.out;
}

TEST(ClientSettings, WhatShSetsWhereTheFileTellsIt) {
  struct Case {
    const char* label;
    std::string text;
    int serverLine;             // the line that set SERVER, 0: the default
    std::vector<int> pointing;  // the lines install-client comments out
  };
  const Case cases[] = {
      {"SERVER=$ROOM after ROOM=", "ROOM=192.0.2.9\nSERVER=$ROOM\n", 2, {2}},
      {"${ROOM} quoted", "ROOM='198.51.100.7'\nexport SERVER=\"${ROOM}\"\n", 2, {2}},
      {"a name that gives the default", "ROOM=server\nSERVER=$ROOM\n", 2, {}},
      {"the default extended", "SERVER=$SERVER.lan\n", 1, {1}},
      {"in order on one line", "ROOM=a SERVER=$ROOM.lan\n", 1, {1}},
      {"a value quoted over two lines, SERVER after it", "NOTE=\"room 7\nfloor 2\"\nSERVER=192.0.2.9\n", 3, {3}},
      {"escapes in double quotes", "SERVER=\"a\\\"b\\$c\\d\"\n", 1, {1}},
      {"PORT from another name", "P=7890\nPORT=$P\n", 0, {2}},
      {"beside another command: known, not to be commented out alone", "SERVER=a; WOL=g\n", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ClientSettings settings = ReadClientSettings(c.text);
    ASSERT_TRUE(settings.server.known);
    ASSERT_TRUE(settings.port.known);
    EXPECT_EQ(settings.server.value + ":" + settings.port.value, ShAnswer(c.text));
    EXPECT_EQ(settings.server.set ? settings.server.set->number : 0, c.serverLine);
    std::vector<int> pointing;
    for (const SettingLine& line : settings.pointing) pointing.push_back(line.number);
    EXPECT_EQ(pointing, c.pointing);
  }
}

TEST(ClientSettings, WhatOnlyRunningTheFileWouldTellIsNamedNotGuessed) {
  struct Case {
    const char* label;
    std::string text;
    int unclear;  // the line install-client refuses and diagnose names; 0: none
    int unknown;  // the line whose SERVER value only running the file tells; 0: none
    const char* sh;  // sh's answer, which the file's text alone does not give
  };
  const Case cases[] = {
      {"SERVER= only inside an if that is false", "if false; then\n  SERVER=192.0.2.9\nfi\n", 2, 0, "server:789"},
      {"an if, then a name it may set", "if false; then ROOM=a; fi\nSERVER=$ROOM\n", 0, 2, ":789"},
      {"a command substitution", "SERVER=$(echo 192.0.2.9)\n", 0, 1, "192.0.2.9:789"},
      {"backquotes", "SERVER=`echo 192.0.2.9`\n", 0, 1, "192.0.2.9:789"},
      {"beside another command", "WOL=g; SERVER=$(echo 192.0.2.9)\n", 1, 1, "192.0.2.9:789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ShAnswer(c.text), c.sh);
    const ClientSettings settings = ReadClientSettings(c.text);
    EXPECT_EQ(settings.unclear ? settings.unclear->number : 0, c.unclear);
    EXPECT_EQ(!settings.server.known && settings.server.set ? settings.server.set->number : 0, c.unknown);
    // Never a value taken for what sh sets when sh sets another.
    if (settings.server.known && !settings.unclear) ADD_FAILURE() << settings.server.value;
  }
}

}  // namespace
}  // namespace zorvan
