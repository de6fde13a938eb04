// Writes what this process received to the file named by ZORVAN_ARGV_FILE, as NUL-ended records
// "key=value": cwd, env (ZORVAN_PROBE_VALUE), int and quit (default, ignore or handler), blocked
// (the signal numbers in its mask), parent-ignored and parent-blocked (the SigIgn and SigBlk masks
// of its parent from /proc, read while the parent waits), then one "arg=" per argv entry.
// Exits with ZORVAN_EXIT (default 0).
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Disposition(int signal) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  if (action.sa_handler == SIG_DFL) return "default";
  if (action.sa_handler == SIG_IGN) return "ignore";
  return "handler";
}

std::string Blocked() {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string list;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&mask, s) == 1) list += (list.empty() ? "" : ",") + std::to_string(s);
  }
  return list;
}

std::string ParentField(const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(getppid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      const size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const char* target = std::getenv("ZORVAN_ARGV_FILE");
  if (target == nullptr) return 2;
  char cwd[PATH_MAX] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  const char* probe = std::getenv("ZORVAN_PROBE_VALUE");

  std::string out;
  auto record = [&out](const std::string& key, const std::string& value) {
    out += key + "=" + value;
    out += '\0';
  };
  record("cwd", cwd);
  record("env", probe ? probe : "");
  record("int", Disposition(SIGINT));
  record("quit", Disposition(SIGQUIT));
  record("blocked", Blocked());
  record("parent-ignored", ParentField("SigIgn"));
  record("parent-blocked", ParentField("SigBlk"));
  for (int i = 0; i < argc; ++i) record("arg", argv[i]);

  std::FILE* file = std::fopen(target, "wb");
  if (file == nullptr) return 2;
  std::fwrite(out.data(), 1, out.size(), file);
  std::fclose(file);
  const char* code = std::getenv("ZORVAN_EXIT");
  return code ? std::atoi(code) : 0;
}
