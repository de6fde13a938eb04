#include "files/script.h"

#include <fcntl.h>

#include "files/fd_io.h"

namespace zorvan {
namespace {

// True when the whole line, its LF included, is in the file. A FIFO or device at the path is
// no script: it fails without blocking.
bool WriteLine(const std::string& path, int flags, const std::string& line) {
  // A script deleted by hand comes back as a plain text file (umask applied, no execute bit).
  io::Fd fd(io::OpenRegular(path, flags | O_WRONLY, 0666));
  if (!fd.valid()) return false;
  const bool written = io::WriteAll(fd.get(), line + '\n');
  const int err = errno;
  if (!fd.Close() || !written) {
    if (!written) errno = err;
    return false;
  }
  return true;
}

}  // namespace

bool BeginScript(const std::string& path) {
  // Truncated in place rather than replaced, so the file keeps its execute permission.
  return WriteLine(path, O_CREAT | O_TRUNC, "#!/bin/bash");
}

bool AppendScriptLine(const std::string& path, const std::string& line) {
  return WriteLine(path, O_APPEND, line);
}

bool FinishScript(const std::string& path) { return WriteLine(path, O_APPEND, "exit"); }

bool WriteScript(const std::string& path, const std::vector<std::string>& body) {
  if (!BeginScript(path)) return false;
  for (const std::string& line : body) {
    if (!AppendScriptLine(path, line)) return false;
  }
  return FinishScript(path);
}

std::string ShellQuote(const std::string& word) {
  std::string quoted;
  quoted.reserve(word.size() + 2);
  quoted += '\'';
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace zorvan
