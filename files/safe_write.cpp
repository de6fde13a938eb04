#include "files/safe_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/fd_io.h"

namespace zorvan {
namespace {

enum class Copy { kDone, kInPlace, kFailed };

// Between the target's name and mkostemp's six characters: an admin's own ".hosts.backup" or
// ".hosts.240915" beside the file never looks like one of ours.
constexpr const char* kTemporaryMark = ".zorvan-";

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

constexpr const char* kAccessAcl = "system.posix_acl_access";

// Gives `fd` every attribute of `source`. An attribute the new file got on its own is removed (a
// fresh security label the target did not carry), except an access ACL inherited from the folder's
// default ACL when the target has none of its own: whoever set that default wants it on every file
// written there. The mode applied afterwards then limits it to what the old group bits allowed.
bool CopyAttributes(const char* source, int fd) {
  std::vector<std::string> wanted;
  std::vector<std::string> present;
  if (!ListNames(source, -1, wanted) || !ListNames(nullptr, fd, present)) return false;
  for (const std::string& name : present) {
    bool keep = name == kAccessAcl;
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

// The vectors of `content` from byte `from` on.
std::vector<iovec> From(const std::vector<iovec>& content, std::size_t from) {
  std::vector<iovec> rest;
  for (const iovec& v : content) {
    if (from >= v.iov_len) {
      from -= v.iov_len;
      continue;
    }
    rest.push_back({static_cast<char*>(v.iov_base) + from, v.iov_len - from});
    from = 0;
  }
  return rest;
}

// The in-place steps, run by the writer process: allocates nothing and makes only system calls.
// `tail` is the part of `content` past the old end `old`. Returns 0 or the errno that stopped it.
int OverwriteInPlace(int fd, std::vector<iovec>& content, std::vector<iovec>& tail, off_t old, off_t total) {
  if (total > old) {
    // Space first: nothing is overwritten before the whole new text is sure to fit. The blocks are
    // reserved past the end without changing the size, so the file still reads as before.
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, total) != 0) {
      if (errno != EOPNOTSUPP && errno != ENOSYS) return Errno();
      // No reservation on this file system: write the part past the old end first; if that
      // fails, cut away only what was added.
      if (::lseek(fd, old, SEEK_SET) != old || !io::WriteVectors(fd, tail)) {
        const int err = Errno();
        while (::ftruncate(fd, old) != 0 && errno == EINTR) {
        }
        return err;
      }
    }
  }
  // Shortened only after every new byte is written, so a failed write never loses the old tail.
  if (::lseek(fd, 0, SEEK_SET) != 0 || !io::WriteVectors(fd, content)) return Errno();
  int rc;
  do {
    rc = ::ftruncate(fd, total);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || ::fsync(fd) != 0) return Errno();
  return 0;
}

// Not atomic, but the only way to change a file that is itself a mount point; it keeps the inode
// and so every piece of metadata. The writing is done by a child process that ignores the usual
// termination signals, so a program killed half way through still leaves the whole new text.
int RewriteInPlace(const std::string& target, const std::vector<std::string_view>& pieces) {
  io::Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Errno();
  std::vector<iovec> content = io::Vectors(pieces);
  off_t total = 0;
  for (const iovec& v : content) total += static_cast<off_t>(v.iov_len);
  const off_t old = st.st_size;
  std::vector<iovec> tail = From(content, total > old ? static_cast<std::size_t>(old) : 0);
  // A shorter text is written padded with line ends up to the old size, so a writer killed
  // before its truncate leaves empty lines, not the end of an old line.
  const std::string padding(total < old ? static_cast<std::size_t>(old - total) : 0, '\n');
  if (!padding.empty()) content.push_back({const_cast<char*>(padding.data()), padding.size()});

  const pid_t writer = ::fork();
  if (writer == 0) {
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_IGN);
    const int err = OverwriteInPlace(fd.get(), content, tail, old, total);
    ::_exit(err > 0 && err < 256 ? err : (err == 0 ? 0 : EIO));
  }
  if (writer < 0) {
    const int err = OverwriteInPlace(fd.get(), content, tail, old, total);
    if (err != 0) return err;
    return fd.Close() ? 0 : Errno();
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(writer, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != writer) return Errno();
  if (!WIFEXITED(status)) return EIO;
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  return fd.Close() ? 0 : Errno();
}

// The temporary file: written, given the target's metadata, synced, renamed over the target.
// On kFailed, `err` tells why.
Copy ReplaceByRename(const std::string& target, const std::string& folder, const struct stat& old,
                     const std::vector<std::string_view>& content, int& err) {
  const std::size_t slash = target.rfind('/');
  std::string temp = folder + "/." + target.substr(slash + 1) + kTemporaryMark + "XXXXXX";
  io::Fd fd(::mkostemp(&temp[0], O_CLOEXEC));
  if (!fd.valid()) {
    err = Errno();
    return Copy::kFailed;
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

// Whether `entry` is a name mkostemp gave for `base`: "." base ".zorvan-" and six letters or digits.
bool IsTemporaryName(const char* entry, const std::string& base) {
  const std::size_t mark = std::strlen(kTemporaryMark);
  const std::size_t len = std::strlen(entry);
  if (len != 1 + base.size() + mark + 6 || entry[0] != '.' ||
      base.compare(0, base.size(), entry + 1, base.size()) != 0 ||
      std::strncmp(entry + 1 + base.size(), kTemporaryMark, mark) != 0) {
    return false;
  }
  for (const char* c = entry + 1 + base.size() + mark; *c; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}

// Temporary files a killed rewrite left beside `base` in `folder`: only regular files of ours.
void RemoveTemporaries(const std::string& folder, const std::string& base) {
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsTemporaryName(entry->d_name, base)) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid()) {
      stale.emplace_back(entry->d_name);
    }
  }
  for (const std::string& name : stale) ::unlinkat(dirFd, name.c_str(), 0);
  ::closedir(dir);
}

struct Target {
  std::string path;
  std::string folder;
  std::string base;
};

bool Resolve(const std::string& path, Target& target) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  target.path = resolved;
  const std::size_t slash = target.path.rfind('/');
  target.folder = slash == 0 ? "/" : target.path.substr(0, slash);
  target.base = target.path.substr(slash + 1);
  return true;
}

// 0 when the resolved target is a regular file this process may write; `old` receives its metadata.
int Rewritable(const std::string& target, struct stat& old) {
  if (::stat(target.c_str(), &old) != 0) return Errno();
  if (!S_ISREG(old.st_mode)) return S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
  // Renaming would replace a file this process may not write; such a file is left alone.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return Errno();
  return 0;
}

}  // namespace

void RemoveLeftoverTemporaries(const std::string& path) {
  Target target;
  if (Resolve(path, target)) RemoveTemporaries(target.folder, target.base);
}

int CanRewrite(const std::string& path) {
  Target resolved;
  if (!Resolve(path, resolved)) return Errno();
  struct stat old {};
  return Rewritable(resolved.path, old);
}

int RewriteFile(const std::string& path, const std::vector<std::string_view>& content) {
  Target resolved;
  if (!Resolve(path, resolved)) return Errno();
  const std::string& target = resolved.path;
  const std::string& folder = resolved.folder;
  struct stat old {};
  if (const int err = Rewritable(target, old)) return err;

  RemoveTemporaries(folder, resolved.base);
  if (IsMountPoint(target, folder)) return RewriteInPlace(target, content);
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
