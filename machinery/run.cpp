// The two runners over posix_spawn: no code of ours runs between fork and exec, and an exec
// failure comes back as the spawn's return value instead of a status we would have to guess.
#include "machinery/run.h"

#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "files/fd_io.h"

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

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  SpawnActions(SpawnActions&&) = delete;
  SpawnActions& operator=(SpawnActions&&) = delete;

  // dup2 onto itself would keep close-on-exec with older C libraries: it goes to another number.
  void Keep(int fd) {
    posix_spawn_file_actions_adddup2(&actions_, fd, fd == kKeptFd ? kKeptFd + 1 : kKeptFd);
  }
  void Dup(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
  void Open(int fd, const char* path, int flags) { posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  static constexpr int kKeptFd = 3;
  posix_spawn_file_actions_t actions_;
};

// Spawns `file` with `args` as argv (args[0] included), waits and decodes. posix_spawnp searches
// PATH the way execvp does: an entry that is not executable is skipped and the search goes on.
// `redirect` adds the child's own descriptors; `whileRunning` runs in the parent before the wait.
int SpawnAndWait(const std::string& file, const std::vector<std::string>& args, bool searchPath, int kept = -1,
                 const std::function<void(SpawnActions&)>& redirect = {},
                 const std::function<void()>& whileRunning = {}) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  WaitSignals signals;
  SpawnAttr attr;
  signals.PrepareChild(attr.get());

  SpawnActions actions;
  if (kept >= 0) actions.Keep(kept);
  if (redirect) redirect(actions);

  pid_t pid = -1;
  const int rc = searchPath
      ? posix_spawnp(&pid, file.c_str(), actions.get(), attr.get(), argv.data(), environ)
      : posix_spawn(&pid, file.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return kNotStarted;
  if (whileRunning) whileRunning();

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited == -1 && errno == EINTR);
  if (waited != pid) return kNotCollected;
  return Decode(status);
}

}  // namespace

int RunCommand(const std::string& commandLine, int kept) {
  return SpawnAndWait("/bin/sh", {"sh", "-c", commandLine}, false, kept);
}

int RunProgram(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(executable);
  argv.insert(argv.end(), args.begin(), args.end());
  return SpawnAndWait(executable, argv, executable.find('/') == std::string::npos);
}

// The input from a memory file (no temporary file on disk, no pipe to feed while reading), the
// output read to its end before the wait.
std::optional<std::string> RunProgramForOutput(const std::string& executable, const std::vector<std::string>& args,
                                               std::string_view input) {
  io::Fd memory(memfd_create("zorvan-input", MFD_CLOEXEC));
  int ends[2];
  if (!memory.valid() || !io::WriteAll(memory.get(), input) || lseek(memory.get(), 0, SEEK_SET) != 0 ||
      pipe2(ends, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  io::Fd outRead(ends[0]);
  int outWrite = ends[1];  // closed once the child has it, so that the read ends with its output
  std::string out;
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(executable);
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = SpawnAndWait(
      executable, argv, executable.find('/') == std::string::npos, -1,
      [&](SpawnActions& actions) {
        actions.Dup(memory.get(), 0);
        actions.Dup(outWrite, 1);
        actions.Open(2, "/dev/null", O_WRONLY);
      },
      [&] {
        close(outWrite);
        outWrite = -1;
        io::ReadAll(outRead.get(), out);
      });
  if (outWrite >= 0) close(outWrite);
  if (status != 0) return std::nullopt;
  return out;
}

}  // namespace zorvan
