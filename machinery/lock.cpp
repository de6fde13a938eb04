#include "machinery/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace zorvan {

OperationLock::OperationLock(const std::string& path) {
  // Non-blocking: a FIFO in its place would otherwise wait for a writer forever.
  // Close-on-exec: nothing started inherits it, the notifier included, but the operation's script,
  // which the frame hands it to. A forked in-place writer holds it until it has finished.
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) return;
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return;
  busy_ = errno == EWOULDBLOCK;
  ::close(fd_);
  fd_ = -1;
}

OperationLock::~OperationLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zorvan
