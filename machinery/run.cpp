// The two runners over posix_spawn: no code of ours runs between fork and exec, and an exec
// failure comes back as the spawn's return value instead of a status we would have to guess.
#include "machinery/run.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zorvan {
namespace {

constexpr int kNotStarted = 127;
constexpr int kNotCollected = -1;

// For its lifetime SIGINT and SIGQUIT are ignored and SIGCHLD is blocked, as system(3) does, so a
// Ctrl-C in the terminal reaches the child alone and no SIGCHLD handler reaps our child first.
class WaitSignals {
 public:
  WaitSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &interrupt_);
    sigaction(SIGQUIT, &ignore, &quit_);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, &mask_);
  }
  ~WaitSignals() {
    sigaction(SIGINT, &interrupt_, nullptr);
    sigaction(SIGQUIT, &quit_, nullptr);
    sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }
  WaitSignals(const WaitSignals&) = delete;
  WaitSignals& operator=(const WaitSignals&) = delete;
  WaitSignals(WaitSignals&&) = delete;
  WaitSignals& operator=(WaitSignals&&) = delete;

  // What the child starts with: the caller's own mask, and SIGINT/SIGQUIT back to default unless
  // the caller itself ignored them (then the child keeps ignoring them, as under system(3)).
  void PrepareChild(posix_spawnattr_t* attr) const {
    sigset_t defaults;
    sigemptyset(&defaults);
    if (interrupt_.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (quit_.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigmask(attr, &mask_);
    posix_spawnattr_setsigdefault(attr, &defaults);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

 private:
  struct sigaction interrupt_ {};
  struct sigaction quit_ {};
  sigset_t mask_{};
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  SpawnAttr(SpawnAttr&&) = delete;
  SpawnAttr& operator=(SpawnAttr&&) = delete;

  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kNotCollected;
}

// Spawns `file` with `args` as argv (args[0] included), waits and decodes. posix_spawnp searches
// PATH the way execvp does: an entry that is not executable is skipped and the search goes on.
int SpawnAndWait(const std::string& file, const std::vector<std::string>& args, bool searchPath) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  WaitSignals signals;
  SpawnAttr attr;
  signals.PrepareChild(attr.get());

  pid_t pid = -1;
  const int rc = searchPath
      ? posix_spawnp(&pid, file.c_str(), nullptr, attr.get(), argv.data(), environ)
      : posix_spawn(&pid, file.c_str(), nullptr, attr.get(), argv.data(), environ);
  if (rc != 0) return kNotStarted;

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited == -1 && errno == EINTR);
  if (waited != pid) return kNotCollected;
  return Decode(status);
}

}  // namespace

int RunCommand(const std::string& commandLine) {
  return SpawnAndWait("/bin/sh", {"sh", "-c", commandLine}, false);
}

int RunProgram(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(executable);
  argv.insert(argv.end(), args.begin(), args.end());
  return SpawnAndWait(executable, argv, executable.find('/') == std::string::npos);
}

}  // namespace zorvan
