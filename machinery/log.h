// The operation log: what the tools of each operation said, appended to one file under a header
// naming the operation, so a failure can be explained afterwards and its reason read from there.
// The tools write into the file themselves (their standard output and error are the log, opened
// for appending), never into a pipe of ours: a program killed mid-operation takes nothing from
// them, the script it handed the lock to writes on. While a tool runs, the program copies what
// the log gained to its own standard error, where the tools' output went before; a dead standard
// error ends the copy, not the tools.
#pragma once

#include <sys/types.h>

#include <string>

#include "machinery/run.h"

namespace zorvan {

class OperationLog {
 public:
  // Appends the header "=== date time zone operation (front) ===" to the log at `path`, made
  // root:adm 0640 when it is new. Where the file cannot be opened or written (a full /var/log),
  // the tools write into a file in memory instead, so their words still give the reason, and
  // error() says why the log was not written. Without a path there is no log: the tools write
  // where the program's output goes. `copyTo` (-1: none) receives what the log gains after the
  // header.
  OperationLog(const std::string& path, const std::string& operation, const std::string& front, int copyTo = 2);
  ~OperationLog();
  OperationLog(const OperationLog&) = delete;
  OperationLog& operator=(const OperationLog&) = delete;
  OperationLog(OperationLog&&) = delete;
  OperationLog& operator=(OperationLog&&) = delete;

  bool open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Why the file at path() could not be written (errno), 0 when it was.
  int error() const { return error_; }
  // How a tool of this operation is started: its output into the log, copied while it runs, and
  // its messages untranslated (what Zorvan reads of them is the tools' own English).
  ChildIo Io();
  // Copies to `copyTo` what the log gained since the last copy.
  void Copy();
  // This operation's part of the log, from after its header to now (its last 4 MiB at most).
  std::string Text() const;
  // The length of the log now: Text(from) is the part written after that point.
  off_t Mark() const;
  std::string Text(off_t from) const;

 private:
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
  int copyTo_ = -1;
  off_t start_ = 0;
  off_t copied_ = 0;
};

}  // namespace zorvan
