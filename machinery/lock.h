// One operation at a time across copies of the program: an advisory lock (flock) on the install
// directory itself, so nothing new has to exist there for it.
#pragma once

#include <string>

namespace zorvan {

class FolderLock {
 public:
  // Tries once and never waits. A folder that cannot be opened gives no lock and no refusal: the
  // operation then meets the missing folder on its own.
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  FolderLock(FolderLock&&) = delete;
  FolderLock& operator=(FolderLock&&) = delete;

  // Another process holds the lock: the operation must not start.
  bool busy() const { return busy_; }
  // The locked descriptor (-1 when none): the operation's script gets it, so the lock lasts as
  // long as the script does, even when this program is killed first.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

}  // namespace zorvan
