#include "machinery/log.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "files/fd_io.h"

namespace zorvan {
namespace {

constexpr off_t kMostRead = 4 << 20;

// Never 0, 1 or 2: those are the streams the tools' output replaces.
int AboveStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

int OpenLog(const std::string& path) {
  // O_NOFOLLOW: root appends to it, so a link planted there must not send the output elsewhere.
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0640);
  if (fd >= 0) {
    // As Debian's own logs: readable by the adm group, by nobody else.
    const struct group* adm = getgrnam("adm");
    if (fchown(fd, 0, adm ? adm->gr_gid : 0) != 0) {
      // Not root (a test): the file stays the caller's.
    }
    fchmod(fd, 0640);
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), kFlags);
  }
  return AboveStreams(fd);
}

std::string Header(const std::string& operation, const std::string& front) {
  const time_t now = time(nullptr);
  struct tm local {};
  char when[64] = "";
  if (localtime_r(&now, &local)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string("=== ") + when + " " + operation + " (" + front + ") ===\n";
}

// A write to a closed pipe must not end the program: SIGPIPE is held back for it and, where it
// was not pending before, taken away again.
bool WriteNoPipeSignal(int fd, const std::string& data) {
  sigset_t pipe, old, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe, &old);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const bool ok = io::WriteAll(fd, data);
  if (!ok && errno == EPIPE && !wasPending) {
    const struct timespec zero {0, 0};
    sigtimedwait(&pipe, nullptr, &zero);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace

OperationLog::OperationLog(const std::string& path, const std::string& operation, const std::string& front,
                           int copyTo)
    : path_(path), copyTo_(copyTo) {
  if (path.empty()) return;
  fd_ = OpenLog(path);
  if (fd_ < 0 || !io::WriteAll(fd_, Header(operation, front))) {
    error_ = errno != 0 ? errno : EIO;
    if (fd_ >= 0) ::close(fd_);
    // The tools' words still give the reason, and are still copied while they run.
    fd_ = AboveStreams(memfd_create("zorvan-log", MFD_CLOEXEC));
    if (fd_ < 0) return;
  }
  start_ = copied_ = Mark();
}

OperationLog::~OperationLog() {
  if (fd_ >= 0) ::close(fd_);
}

off_t OperationLog::Mark() const {
  struct stat st {};
  return fd_ >= 0 && fstat(fd_, &st) == 0 ? st.st_size : 0;
}

ChildIo OperationLog::Io() {
  ChildIo io;
  // As Ansible's apt module runs apt: LANGUAGE would otherwise win over LC_ALL for the messages.
  io.environment = {"LC_ALL=C.UTF-8", "LANGUAGE=C"};
  if (fd_ < 0) return io;
  io.output = fd_;
  if (copyTo_ >= 0) io.whileWaiting = [this] { Copy(); };
  return io;
}

void OperationLog::Copy() {
  if (fd_ < 0 || copyTo_ < 0) return;
  const off_t end = Mark();
  // Shrunk under us (truncated by hand): copy from its new end on.
  if (end < copied_) copied_ = end;
  while (copied_ < end) {
    char buffer[65536];
    const ssize_t n = pread(fd_, buffer, static_cast<size_t>(std::min<off_t>(sizeof buffer, end - copied_)), copied_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    copied_ += n;
    if (!WriteNoPipeSignal(copyTo_, std::string(buffer, static_cast<size_t>(n)))) {
      copyTo_ = -1;  // nobody reads it any more; the log keeps everything
      return;
    }
  }
}

std::string OperationLog::Text() const { return Text(start_); }

std::string OperationLog::Text(off_t from) const {
  std::string text;
  if (fd_ < 0) return text;
  const off_t end = Mark();
  from = std::max(from, end - kMostRead);
  while (from < end) {
    char buffer[65536];
    const ssize_t n = pread(fd_, buffer, static_cast<size_t>(std::min<off_t>(sizeof buffer, end - from)), from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    from += n;
  }
  return text;
}

}  // namespace zorvan
