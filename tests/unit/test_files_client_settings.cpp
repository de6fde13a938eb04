// epoptes-client's settings file read as the shell it is: a table of files, each with the lines
// that point the client elsewhere (commented out by the mend), the first line that cannot be judged,
// and the text once mended; the mended text must point nowhere any more, and it must still be
// a file /bin/sh sources without error, giving SERVER and PORT epoptes-client's own defaults.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "files/client_settings.h"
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

// Each text is read once and compared with its row. Where lines point elsewhere and none is
// unclear, those lines are commented out and the result is judged twice: by ReadClientSettings
// again, and by a real /bin/sh, so a mistake shared by reader and mend still shows.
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
    // Only the numbers are compared here; the text and offset of a line are checked in
    // CommentingOutKeepsEveryOtherByte.
    for (const SettingLine& line : settings.pointing) pointing.push_back(line.number);
    EXPECT_EQ(pointing, c.pointing) << c.label;
    EXPECT_EQ(settings.unclear ? settings.unclear->number : 0, c.unclear) << c.label;
    // An unclear line ends the row even when other lines point elsewhere: "PORT=790\nunset
    // SERVER\n" gives pointing {1} and unclear 2, and is not mended. With nothing pointing there
    // is nothing to comment out.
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
    // The word "sh" becomes $0 and the file $1, so the path needs no quoting of its own inside the
    // script. The defaults are set before the file is sourced, so they survive only if the mended
    // text assigns nothing else; && keeps printf from hiding a failed source behind its own status
    // 0.
    const testing::Run run = testing::RunCapture(
        {"/bin/sh", "-c", "SERVER=server PORT=789; . \"$1\" && printf '%s:%s' \"$SERVER\" \"$PORT\"", "sh", file});
    EXPECT_EQ(run.status, 0) << c.label;
    EXPECT_EQ(run.out, "server:789") << c.label << ": " << mended;
  }
}

// The text mixes CR LF ends, leading blanks, a trailing comment and a last line without an end, so
// a mend that tidied any of them would show.
TEST(ClientSettings, CommentingOutKeepsEveryOtherByte) {
  const std::string text = "WOL=g\r\n  SERVER=\"192.0.2.9\" # old\r\nPORT=790";
  const ClientSettings settings = ReadClientSettings(text);
  // An assertion, because the lines below index into the vector.
  ASSERT_EQ(settings.pointing.size(), 2u);
  // The line keeps its CR but not its LF: to sh a CR is an ordinary character of the line.
  EXPECT_EQ(settings.pointing[0].line, "  SERVER=\"192.0.2.9\" # old\r");
  // The offset is that of the line's first byte, not of the name: "WOL=g\r\n" takes bytes 0 to 6,
  // so the line starts at 7, and the # lands before the two blanks.
  EXPECT_EQ(settings.pointing[0].offset, 7u);
  EXPECT_EQ(CommentedOut(text, settings.pointing), "WOL=g\r\n#  SERVER=\"192.0.2.9\" # old\r\n#PORT=790");
}

}  // namespace
}  // namespace zorvan
