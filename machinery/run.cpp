// The two runners over posix_spawn: no code of ours runs between fork and exec, and an exec
// failure comes back as the spawn's return value instead of a status we would have to guess.
#include "machinery/run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Before Keep: the output descriptor is never 1 or 2 of ours (those are the caller's streams).
  void Output(int fd) {
    posix_spawn_file_actions_adddup2(&actions_, fd, 1);
    posix_spawn_file_actions_adddup2(&actions_, fd, 2);
  }
  void NoInput() { posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0); }
  void Dup(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
  void Open(int fd, const char* path, int flags) { posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  static constexpr int kKeptFd = 3;
  posix_spawn_file_actions_t actions_;
};

// Our environment with `extra` (NAME=VALUE) set over it.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& set : extra) {
      const size_t name = set.find('=') + 1;
      replaced = replaced || strncmp(*e, set.c_str(), name) == 0;
    }
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Waits for `pid`; with `whileWaiting`, wakes on SIGCHLD (blocked here) or every 50 ms to call it.
pid_t Wait(pid_t pid, int* status, const std::function<void()>& whileWaiting) {
  pid_t waited;
  if (!whileWaiting) {
    do {
      waited = waitpid(pid, status, 0);
    } while (waited == -1 && errno == EINTR);
    return waited;
  }
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  const struct timespec tick {0, 50 * 1000 * 1000};
  for (;;) {
    waited = waitpid(pid, status, WNOHANG);
    if (waited != 0 && !(waited == -1 && errno == EINTR)) break;
    if (waited == 0) {
      whileWaiting();
      sigtimedwait(&child, nullptr, &tick);
    }
  }
  whileWaiting();
  return waited;
}

// Spawns `file` with `args` as argv (args[0] included), waits and decodes. posix_spawnp searches
// PATH the way execvp does: an entry that is not executable is skipped and the search goes on.
// `redirect` adds the child's own descriptors; `started` runs in the parent before the wait.
int SpawnAndWait(const std::string& file, const std::vector<std::string>& args, bool searchPath, int kept,
                 const ChildIo& io, const std::function<void(SpawnActions&)>& redirect = {},
                 const std::function<void()>& started = {}) {
  std::vector<char*> argv = Pointers(args);
  const std::vector<std::string> environment = io.environment.empty() ? std::vector<std::string>()
                                                                      : Environment(io.environment);
  std::vector<char*> envp = Pointers(environment);
  char** env = io.environment.empty() ? environ : envp.data();

  WaitSignals signals;
  SpawnAttr attr;
  signals.PrepareChild(attr.get());

  SpawnActions actions;
  if (io.noInput) actions.NoInput();
  if (io.output >= 0) actions.Output(io.output);
  if (kept >= 0) actions.Keep(kept);
  if (redirect) redirect(actions);

  pid_t pid = -1;
  const int rc = searchPath ? posix_spawnp(&pid, file.c_str(), actions.get(), attr.get(), argv.data(), env)
                            : posix_spawn(&pid, file.c_str(), actions.get(), attr.get(), argv.data(), env);
  if (rc != 0) return kNotStarted;
  if (started) started();

  int status = 0;
  if (Wait(pid, &status, io.whileWaiting) != pid) return kNotCollected;
  return Decode(status);
}

}  // namespace

int RunCommand(const std::string& commandLine, int kept, const ChildIo& io) {
  return SpawnAndWait("/bin/sh", {"sh", "-c", commandLine}, false, kept, io);
}

int RunProgram(const std::string& executable, const std::vector<std::string>& args, const ChildIo& io, int kept) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(executable);
  argv.insert(argv.end(), args.begin(), args.end());
  return SpawnAndWait(executable, argv, executable.find('/') == std::string::npos, kept, io);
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
      executable, argv, executable.find('/') == std::string::npos, -1, ChildIo(),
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
