#include "files/script.h"

#include <fcntl.h>

#include "files/fd_io.h"

namespace zorvan {
namespace {

// Failures are dropped on purpose: the run of the script and the probe after it decide the outcome.
void WriteLine(const std::string& path, int flags, const std::string& line) {
  // A script deleted by hand comes back as a plain text file (umask applied, no execute bit).
  io::Fd fd(::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd.valid()) return;
  io::WriteAll(fd.get(), line + '\n');
  fd.Close();
}

}  // namespace

void BeginScript(const std::string& path) {
  // Truncated in place rather than replaced, so the file keeps its execute permission.
  WriteLine(path, O_CREAT | O_TRUNC, "#!/bin/bash");
}

void AppendScriptLine(const std::string& path, const std::string& line) {
  WriteLine(path, O_APPEND, line);
}

void FinishScript(const std::string& path) { WriteLine(path, O_APPEND, "exit"); }

void WriteScript(const std::string& path, const std::vector<std::string>& body) {
  BeginScript(path);
  for (const std::string& line : body) AppendScriptLine(path, line);
  FinishScript(path);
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
