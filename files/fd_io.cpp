/*
 * Moves whole buffers through raw descriptors, carrying on after interrupted calls and short
 * transfers. ReadWholeFile opens through OpenRegular, gives the descriptor to an Fd that closes it
 * on return, and collects the bytes with ReadAll. Both WriteAll forms end in WriteVectors.
 */
#include "files/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zorvan::io {

Fd::~Fd() { Close(); }

bool Fd::Close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  // Cleared before the close, so a second Close or the destructor cannot close a number already
  // reused.
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  return ::close(fd) == 0;
}

bool ReadAll(int fd, std::string& out) {
  out.clear();
  struct stat st {};
  std::size_t chunk = 64 * 1024;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One read for the usual case; the extra byte lets the loop see the end at once.
    chunk = static_cast<std::size_t>(st.st_size) + 1;
  }
  // The size is only a first guess: a file that grows, or reports size 0, is still read until read
  // returns 0.
  std::size_t used = 0;
  for (;;) {
    if (out.size() - used < chunk) out.resize(used + chunk);
    const ssize_t n = ::read(fd, &out[used], out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return true;
}

std::vector<iovec> Vectors(const std::vector<std::string_view>& pieces) {
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (const std::string_view piece : pieces) {
    // Empty pieces are dropped because writev returning 0 for them would look like the EIO case in
    // WriteVectors.
    if (!piece.empty()) vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  return vectors;
}

bool WriteAll(int fd, const std::vector<std::string_view>& pieces) {
  std::vector<iovec> rest = Vectors(pieces);
  return WriteVectors(fd, rest);
}

// Uses up `rest` in place: after a failure, its entries still hold the unwritten lengths.
bool WriteVectors(int fd, std::vector<iovec>& rest) {
  std::size_t first = 0;
  while (first < rest.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(rest.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, &rest[first], count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    // Skip what was written; a short write leaves the rest of one piece for the next round.
    while (n > 0) {
      // With pieces of 5 and 10 bytes and n = 8, the first is finished and the second moves on by
      // 3, leaving 7.
      iovec& v = rest[first];
      const std::size_t done = std::min<std::size_t>(static_cast<std::size_t>(n), v.iov_len);
      v.iov_base = static_cast<char*>(v.iov_base) + done;
      v.iov_len -= done;
      n -= static_cast<ssize_t>(done);
      if (v.iov_len == 0) ++first;
    }
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) { return WriteAll(fd, std::vector<std::string_view>{data}); }

int OpenRegular(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open before fstat can reject it.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return -1;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (err == 0) return fd;
  ::close(fd);
  // Set after close, which may change errno; ReadSettingsFile takes EISDIR and EINVAL as an empty
  // file.
  errno = err;
  return -1;
}

std::optional<std::string> ReadWholeFile(const std::string& path, bool* opened) {
  Fd fd(OpenRegular(path, O_RDONLY));
  if (opened) *opened = fd.valid();
  std::string text;
  if (!fd.valid() || !ReadAll(fd.get(), text)) return std::nullopt;
  return text;
}

std::string ErrorText(int err) { return std::strerror(err); }

}  // namespace zorvan::io
