// The two runners. Both block until the child ends; while waiting, SIGINT and SIGQUIT are ignored
// and SIGCHLD is blocked, and all three are restored afterwards. The child inherits environment,
// working directory and standard streams. The status is decoded the shell's way (exit code;
// 128 + signal; 127 not found or not startable, a file without execute permission included;
// -1 when the status could not be collected because SIGCHLD is ignored); the program's flow never
// depends on it. The child starts with the caller's signal mask, and with SIGINT and SIGQUIT at
// their defaults unless the caller ignored them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

// "/bin/sh" "-c" `commandLine`. Only fixed command lines pass through here. A descriptor `kept`
// (>= 0) is handed to the child, as its descriptor 3 (4 when it is 3 here), and so to whatever
// the child starts; every other descriptor of ours stays close-on-exec.
int RunCommand(const std::string& commandLine, int kept = -1);

// `executable` with `args` (argv[1..]) and no shell; a name without a slash is looked up in PATH.
int RunProgram(const std::string& executable, const std::vector<std::string>& args);

// The same with `input` on the child's standard input and its standard error dropped: what it
// wrote on standard output, or nullopt when it could not be started or did not exit 0.
std::optional<std::string> RunProgramForOutput(const std::string& executable, const std::vector<std::string>& args,
                                               std::string_view input);

}  // namespace zorvan
