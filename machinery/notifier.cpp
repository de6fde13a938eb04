// Notifier control. The stop signals the pids we started rather than every process whose name
// contains "notify": a name match would also hit the desktop's notification daemon.
#include "machinery/notifier.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "files/failure.h"
#include "files/paths.h"

extern char** environ;

namespace zorvan {
namespace {

// A notifier usually ends within a millisecond or two of SIGTERM: poll often, so the message box
// is not held back; about two seconds in all before SIGKILL.
constexpr int kTermPolls = 2000;
constexpr long kPollNanoseconds = 1'000'000;

// Reaps `pid` without blocking; true once it is gone (reaped now, or not our child any more).
bool Reaped(pid_t pid) {
  pid_t waited;
  do {
    waited = waitpid(pid, nullptr, WNOHANG);
  } while (waited == -1 && errno == EINTR);
  return waited != 0;
}

void ReapBlocking(pid_t pid) {
  pid_t waited;
  do {
    waited = waitpid(pid, nullptr, 0);
  } while (waited == -1 && errno == EINTR);
}

// Every notifier started and not yet stopped, with our end of the pipe it watches: a failure box
// can end a handler with its notifier still running, and the next stop or the program's exit
// ends that one too.
struct Started {
  pid_t pid;
  int watched;  // the write end; the notifier quits when it closes, also when we are killed
};

// Never destroyed: the exit handler that reads it runs after static objects are gone.
std::vector<Started>& Running() {
  static auto* running = new std::vector<Started>;
  return *running;
}

void StopOne(pid_t notifier) {
  if (kill(notifier, SIGTERM) != 0 && errno == ESRCH) {
    Reaped(notifier);
    return;
  }
  for (int i = 0; i < kTermPolls; ++i) {
    if (Reaped(notifier)) return;
    struct timespec pause {0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
  kill(notifier, SIGKILL);
  ReapBlocking(notifier);
}

void StopAtExit() { StopEveryNotifier(); }

// The read end becomes the notifier's descriptor 3.
constexpr int kWatchedFd = 3;

}  // namespace

pid_t StartNotifier() { return StartNotifierAt(paths::kNotifier); }

pid_t StartNotifierAt(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw Failure("Не найдена программа " + path);

  // A clean signal state, so the notifier can be ended with SIGTERM whatever the caller blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The notifier watches descriptor 3 and ends when our end closes, so it cannot outlive us.
  int pipeFds[2] = {-1, -1};
  bool piped = pipe2(pipeFds, O_CLOEXEC) == 0;
  if (piped && pipeFds[0] == kWatchedFd) {
    // dup2 onto itself would keep close-on-exec with older C libraries: move it out of the way.
    const int moved = fcntl(pipeFds[0], F_DUPFD_CLOEXEC, kWatchedFd + 1);
    close(pipeFds[0]);
    pipeFds[0] = moved;
    piped = moved >= 0;
    if (!piped) close(pipeFds[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped) posix_spawn_file_actions_adddup2(&actions, pipeFds[0], kWatchedFd);

  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (piped) close(pipeFds[0]);
  if (rc != 0) {
    if (piped) close(pipeFds[1]);
    return -1;
  }
  static const bool registered = std::atexit(StopAtExit) == 0;
  (void)registered;
  Running().push_back({pid, piped ? pipeFds[1] : -1});
  return pid;
}

void StopNotifier(pid_t notifier) {
  if (notifier > 0) {
    bool ours = false;
    for (const Started& s : Running()) ours = ours || s.pid == notifier;
    if (!ours) StopOne(notifier);
  }
  StopEveryNotifier();
}

void StopEveryNotifier() {
  std::vector<Started>& running = Running();
  while (!running.empty()) {
    const Started s = running.back();
    running.pop_back();
    if (s.watched >= 0) close(s.watched);
    StopOne(s.pid);
  }
}

}  // namespace zorvan
