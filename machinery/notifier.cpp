// Notifier control. The stop signals the one pid we started rather than every process whose name
// contains "notify": a name match would also hit the desktop's notification daemon.
#include "machinery/notifier.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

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

  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

void StopNotifier(pid_t notifier) {
  if (notifier <= 0) return;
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

}  // namespace zorvan
