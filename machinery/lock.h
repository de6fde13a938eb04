// One operation at a time across copies of the program: an advisory lock (flock) on a file only
// root can open, so no account without rights can hold it and keep the operations out.
#pragma once

#include <string>

namespace zorvan {

class OperationLock {
 public:
  // Tries once and never waits; creates the file (mode 0600) when missing and follows no
  // symbolic link to it. A file that cannot be opened gives no lock and no refusal: the
  // operation then meets what is wrong on its own.
  explicit OperationLock(const std::string& path);
  ~OperationLock();
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;
  OperationLock(OperationLock&&) = delete;
  OperationLock& operator=(OperationLock&&) = delete;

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
