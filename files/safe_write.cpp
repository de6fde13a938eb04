#include "files/safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/fd_io.h"

namespace zorvan {
namespace {

enum class Copy { kDone, kInPlace, kFailed };

// errno now, never 0: a failure is always reported as one.
int Errno() { return errno != 0 ? errno : EIO; }

// Names in a listxattr buffer: NUL-separated.
std::vector<std::string> SplitNames(const std::vector<char>& buffer) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < buffer.size();) {
    const std::size_t len = std::strlen(&buffer[i]);
    if (len > 0) names.emplace_back(&buffer[i], len);
    i += len + 1;
  }
  return names;
}

bool ListNames(const char* path, int fd, std::vector<std::string>& names) {
  for (;;) {
    const ssize_t size = path ? ::listxattr(path, nullptr, 0) : ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;  // no attributes on this file system at all
    if (size == 0) {
      names.clear();
      return true;
    }
    std::vector<char> buffer(static_cast<std::size_t>(size));
    const ssize_t got = path ? ::listxattr(path, buffer.data(), buffer.size())
                             : ::flistxattr(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // attributes added in between
      return false;
    }
    buffer.resize(static_cast<std::size_t>(got));
    names = SplitNames(buffer);
    return true;
  }
}

bool GetValue(const char* path, const std::string& name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = ::getxattr(path, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(path, name.c_str(), value.data(), value.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      return false;
    }
    value.resize(static_cast<std::size_t>(got));
    return true;
  }
}

// Makes the attribute set of `fd` equal to that of `source`, including attributes the new file
// got on its own (an ACL inherited from the folder's default ACL, a fresh security label).
bool CopyAttributes(const char* source, int fd) {
  std::vector<std::string> wanted;
  std::vector<std::string> present;
  if (!ListNames(source, -1, wanted) || !ListNames(nullptr, fd, present)) return false;
  for (const std::string& name : present) {
    bool keep = false;
    for (const std::string& w : wanted) keep = keep || w == name;
    if (!keep && ::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  std::vector<char> value;
  for (const std::string& name : wanted) {
    if (!GetValue(source, name, value)) return false;
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

bool IsMountPoint(const std::string& target, const std::string& folder) {
  struct stat file {};
  struct stat dir {};
  if (::stat(target.c_str(), &file) != 0 || ::stat(folder.c_str(), &dir) != 0) return false;
  if (file.st_dev != dir.st_dev) return true;
  // A file bound from the same file system keeps st_dev: ask the mount table.
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx sx {};
  if (::statx(AT_FDCWD, target.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  return false;
}

// Not atomic, but the only way to change a file that is itself a mount point; it keeps the
// inode and so every piece of metadata.
int RewriteInPlace(const std::string& target, const std::vector<std::string_view>& content) {
  io::Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Errno();
  std::size_t total = 0;
  for (const std::string_view piece : content) total += piece.size();
  if (!io::WriteAll(fd.get(), content)) return Errno();
  int rc;
  do {
    rc = ::ftruncate(fd.get(), static_cast<off_t>(total));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || ::fsync(fd.get()) != 0) return Errno();
  return fd.Close() ? 0 : Errno();
}

// The temporary file: written, given the target's metadata, synced, renamed over the target.
// On kFailed, `err` tells why.
Copy ReplaceByRename(const std::string& target, const std::string& folder, const struct stat& old,
                     const std::vector<std::string_view>& content, int& err) {
  const std::size_t slash = target.rfind('/');
  std::string temp = folder + "/." + target.substr(slash + 1) + ".XXXXXX";
  io::Fd fd(::mkostemp(&temp[0], O_CLOEXEC));
  if (!fd.valid()) {
    err = Errno();
    return IsMountPoint(target, folder) ? Copy::kInPlace : Copy::kFailed;
  }

  Copy verdict = Copy::kFailed;
  // Content first: a write may clear set-id bits and capabilities, so metadata follows it.
  if (!io::WriteAll(fd.get(), content)) {
    err = Errno();
  } else if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 || !CopyAttributes(target.c_str(), fd.get()) ||
             ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
    verdict = Copy::kInPlace;  // the copy would lose the owner or an attribute
  } else if (::fsync(fd.get()) != 0 || !fd.Close()) {
    err = Errno();
  } else if (::rename(temp.c_str(), target.c_str()) == 0) {
    return Copy::kDone;
  } else {
    err = Errno();
    if (err == EBUSY || err == EXDEV) verdict = Copy::kInPlace;
  }
  fd.Close();
  ::unlink(temp.c_str());
  return verdict;
}

void SyncFolder(const std::string& folder) {
  io::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new content is already in place; a folder that cannot be synced costs only durability.
  if (dir.valid()) ::fsync(dir.get());
}

}  // namespace

int RewriteFile(const std::string& path, const std::vector<std::string_view>& content) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return Errno();
  const std::string target = resolved;
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return Errno();
  if (!S_ISREG(old.st_mode)) return S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
  // Renaming would replace a file this process may not write; such a file is left alone.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return Errno();

  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
  int err = EIO;
  switch (ReplaceByRename(target, folder, old, content, err)) {
    case Copy::kDone:
      SyncFolder(folder);
      return 0;
    case Copy::kInPlace:
      return RewriteInPlace(target, content);
    case Copy::kFailed:
      break;
  }
  return err;
}

int RewriteFile(const std::string& path, std::string_view content) {
  return RewriteFile(path, std::vector<std::string_view>{content});
}

}  // namespace zorvan
