// Small POSIX file helpers shared by the record files, the script writer and the host edits.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::io {

// Owns one file descriptor and closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&&) = delete;
  Fd& operator=(Fd&&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports close's verdict (errno kept on failure); later calls return true.
  bool Close();

 private:
  int fd_ = -1;
};

// The whole rest of the file; retries EINTR. On failure errno tells why.
bool ReadAll(int fd, std::string& out);

// Every byte of `data`, retrying EINTR and short writes. On failure errno tells why.
bool WriteAll(int fd, std::string_view data);

// Every byte of the pieces in order, as one stream (writev, no joined copy).
bool WriteAll(int fd, const std::vector<std::string_view>& pieces);

// The slices in `pieces` (empty ones left out), for WriteVectors.
std::vector<iovec> Vectors(const std::vector<std::string_view>& pieces);

// Every byte the vectors point at, in order; consumes `rest` as it goes and allocates nothing,
// so a forked child may call it.
bool WriteVectors(int fd, std::vector<iovec>& rest);

// Opens `path` without blocking (a FIFO or a device never stalls the caller) and accepts only a
// regular file; anything else is closed again and yields -1 with errno EINVAL (EISDIR for a
// folder). `mode` is for a file O_CREAT makes.
int OpenRegular(const std::string& path, int flags, mode_t mode = 0);

// The whole regular file at `path`, opened as OpenRegular opens it (a FIFO or a device is refused,
// never read), or none with errno telling why (and `opened` whether it was the read that failed).
// The one reader of whole files.
std::optional<std::string> ReadWholeFile(const std::string& path, bool* opened = nullptr);

// strerror of `err`, for messages.
std::string ErrorText(int err);

}  // namespace zorvan::io
