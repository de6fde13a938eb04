/*
 * Keeps the account list, one name per line, and the address record, a single text. Reads and
 * writes pass through shared helpers that turn errno into a thrown Failure; taking a name back and
 * emptying a file bypass them and report by bool, so cleanup can go on. To undo an append,
 * RecordLength must be called before AppendAccount and its result given to TakeBackAccount.
 */
#include "files/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files/failure.h"
#include "files/fd_io.h"

namespace zorvan {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw Failure(what + path + ": " + io::ErrorText(err));
}

const std::string kCannotOpen = "Не удалось открыть файл ";
constexpr const char* kCannotRead = "Не удалось прочитать файл ";
constexpr const char* kCannotWrite = "Не удалось записать в файл ";

// Opened without blocking, so a FIFO or a device put there cannot hang the window; anything but a
// regular file is a failure like a missing one.
int Open(const std::string& path, int flags) {
  const int fd = io::OpenRegular(path, flags);
  if (fd >= 0) return fd;
  // OpenRegular's own EINVAL would read as "invalid argument", so it gets a plainer message.
  if (errno == EINVAL) throw Failure(kCannotOpen + path + ": это не обычный файл");
  Fail(kCannotOpen, path, errno);
}

std::string ReadWhole(const std::string& path) {
  bool opened = false;
  std::optional<std::string> text = io::ReadWholeFile(path, &opened);
  // `opened` keeps an EINVAL from the read itself from being reported as a wrong file type.
  if (!text && !opened && errno == EINVAL) throw Failure(kCannotOpen + path + ": это не обычный файл");
  if (!text) Fail(opened ? kCannotRead : kCannotOpen, path, errno);
  return std::move(*text);
}

// Writes through a descriptor opened with `flags` (never O_CREAT: the installation provides the file).
void WriteExisting(const std::string& path, int flags, std::string_view data) {
  io::Fd fd(Open(path, flags));
  if (!io::WriteAll(fd.get(), data)) Fail(kCannotWrite, path, errno);
  // A delayed write error may surface only at close, and the destructor could not report it.
  if (!fd.Close()) Fail(kCannotWrite, path, errno);
}

}  // namespace

void AppendAccount(const std::string& path, const std::string& name) {
  WriteExisting(path, O_WRONLY | O_APPEND, name + '\n');
}

off_t RecordLength(const std::string& path) {
  io::Fd fd(Open(path, O_RDONLY));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) Fail(kCannotRead, path, errno);
  return st.st_size;
}

bool TakeBackAccount(const std::string& path, const std::string& name, off_t length) {
  io::Fd fd(io::OpenRegular(path, O_RDWR));
  std::string text;
  // The order matters: a negative length is refused before the cast, and min keeps compare from
  // throwing when the file is now shorter than `length`. With "ann\nbob\n", length 4 and name
  // "bob", the tail "bob\n" matches and the file is cut to 4 bytes; a further name after it makes
  // the tail differ, and nothing is cut.
  if (!fd.valid() || !io::ReadAll(fd.get(), text) || length < 0 ||
      text.compare(static_cast<size_t>(std::min<off_t>(length, static_cast<off_t>(text.size()))),
                   std::string::npos, name + '\n') != 0) {
    return false;
  }
  return ftruncate(fd.get(), length) == 0 && fd.Close();
}

std::vector<std::string> ReadAccounts(const std::string& path) {
  const std::string text = ReadWhole(path);
  std::vector<std::string> names;
  std::size_t start = 0;
  const std::size_t size = text.size();
  while (start < size) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      names.emplace_back(text, start, size - start);
      break;
    }
    names.emplace_back(text, start, end - start);
    // CR LF counts as one end: in "ann\r\nbob" `end` is 3 and the next name starts at 5. A blank
    // line gives an empty name.
    start = end + ((text[end] == '\r' && end + 1 < size && text[end + 1] == '\n') ? 2 : 1);
  }
  return names;
}

void WriteAddress(const std::string& path, const std::string& address) {
  WriteExisting(path, O_WRONLY | O_TRUNC, address);
}

std::string ReadAddress(const std::string& path) {
  const std::string text = ReadWhole(path);
  // With no line end, npos makes substr take the whole text.
  return text.substr(0, text.find_first_of("\r\n"));
}

bool EmptyRecord(const std::string& path) {
  // The mode, narrowed by the umask, applies only to a newly created file.
  io::Fd fd(io::OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  return fd.valid() && fd.Close();
}

}  // namespace zorvan
