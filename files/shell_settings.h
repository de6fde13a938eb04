// Settings files that a shell script sources with ".", such as /etc/default/epoptes-client: the
// plain assignments read as sh would set them (NAME=value, quoted or not, "export" before it,
// several on a line, comments), without running anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

struct ShellAssignment {
  std::string name;
  std::string value;     // with the quotes removed as sh removes them
  int line = 0;          // its line, from 1
  std::string text;      // the line as written, without its line end
  bool literal = true;   // false when the value holds an expansion ($, `) that sh would expand
};

// Every assignment the shell would make, in order. A line whose words run on into a command
// (NAME=value command) sets nothing in the shell; a line sh could not parse (an unclosed quote)
// ends the reading, as sh would stop there.
std::vector<ShellAssignment> ShellAssignments(std::string_view text);

// The last assignment of `name` in the file at `path`: the value the script ends up with. None
// when the file sets no such name or cannot be read.
std::optional<ShellAssignment> LastShellAssignment(const std::string& path, const std::string& name);

}  // namespace zorvan
