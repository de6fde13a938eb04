// The two runners. Both block until the child ends; while waiting, SIGINT and SIGQUIT are ignored
// and SIGCHLD is blocked, and all three are restored afterwards. The child inherits environment,
// working directory and standard streams. The status is decoded the shell's way (exit code;
// 128 + signal; 127 not found or not startable, a file without execute permission included;
// -1 when the status could not be collected because SIGCHLD is ignored); the program's flow never
// depends on it. The child starts with the caller's signal mask, and with SIGINT and SIGQUIT at
// their defaults unless the caller ignored them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

// How a child is started besides its arguments; the default is as the child of a terminal.
struct ChildIo {
  int output = -1;       // >= 0: the child's standard output and error both go there
  bool noInput = false;  // standard input from /dev/null: nothing can wait for an answer
  std::vector<std::string> environment;  // NAME=VALUE set for the child over our own
  // Called every few milliseconds while the child runs and once after it ended (the parent
  // copies what the child wrote meanwhile); the child's writes never depend on it.
  std::function<void()> whileWaiting;
};

// "/bin/sh" "-c" `commandLine`. Only fixed command lines pass through here. A descriptor `kept`
// (>= 0) is handed to the child, as its descriptor 3 (4 when it is 3 here), and so to whatever
// the child starts; every other descriptor of ours stays close-on-exec.
int RunCommand(const std::string& commandLine, int kept = -1, const ChildIo& io = ChildIo());

// `executable` with `args` (argv[1..]) and no shell; a name without a slash is looked up in PATH.
int RunProgram(const std::string& executable, const std::vector<std::string>& args, const ChildIo& io = ChildIo(),
               int kept = -1);

// The same with `input` on the child's standard input and its standard error dropped: what it
// wrote on standard output, or nullopt when it could not be started or did not exit 0.
std::optional<std::string> RunProgramForOutput(const std::string& executable, const std::vector<std::string>& args,
                                               std::string_view input);

}  // namespace zorvan
