// The command-line front: the operations of the window without a window, for ssh and scripts.
// One table of commands; each runs the same action as its button, and its outcome is printed as
// text for people or as one JSON object for scripts, with an exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zorvan::cli {

enum Exit : int {
  kDone = 0,       // done, or nothing to do
  kFailed = 1,     // the operation failed; the message says why
  kUsage = 2,      // unknown command or option, wrong arguments, input the window would refuse
  kBusy = 3,       // another copy is at work; nothing changed
  kNeedsRoot = 4,
  kNotAstra = 5,
};

enum class Command { Help, Version, Status, Diagnose, InstallServer, AddUser, RemoveServer, InstallClient, RemoveClient };

struct Invocation {
  Command command = Command::Help;
  std::vector<std::string> operands;
  bool json = false;
  bool quiet = false;
  bool needsRoot = false;
  bool check = false;  // --check: decide and report, change nothing
  // --certificate FILE of install-client: the teacher's certificate ("-": standard input).
  std::optional<std::string> certificate;
};

struct Parsed {
  std::optional<Invocation> invocation;
  std::string error;  // a usage error, in Russian, when there is no invocation
  bool json = false;  // --json was given, so even a usage error is answered in JSON
};

// The arguments after the program's name. Options may stand anywhere; "--" ends them. An
// option's value follows it as the next argument or after "=".
Parsed Parse(const std::vector<std::string>& args);

// Runs the command of `args` (argv[1..]) and returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace zorvan::cli
