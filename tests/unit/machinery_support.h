// Shared by the machinery tests: a temporary folder removed afterwards, whole-file reads and
// writes, copies of helper programs under chosen names, and environment changes undone at the end.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/unit/temp_dir.h"

namespace zorvan::machinery_testing {

using zorvan::testing::TempDir;

inline bool WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok && ::chmod(path.c_str(), mode) == 0;
}

inline std::optional<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

inline bool CopyFile(const std::string& from, const std::string& to, mode_t mode = 0755) {
  const std::optional<std::string> bytes = ReadFile(from);
  return bytes && WriteFile(to, *bytes, mode);
}

inline std::string Helper(const std::string& name) { return std::string(ZORVAN_TEST_HELPERS) + "/" + name; }

inline void AppendLine(const std::string& path, const std::string& line) {
  if (std::FILE* file = std::fopen(path.c_str(), "a")) {
    std::fputs((line + "\n").c_str(), file);
    std::fclose(file);
  }
}

// Waits for a child process to write `text` into `path`; false after about ten seconds.
inline bool AwaitText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 10000; ++i) {
    const std::optional<std::string> bytes = ReadFile(path);
    if (bytes && bytes->find(text) != std::string::npos) return true;
    ::usleep(1000);
  }
  return false;
}

// Sets (or with nullptr unsets) one environment variable and puts the old value back at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv(ScopedEnv&&) = delete;
  ScopedEnv& operator=(ScopedEnv&&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zorvan::machinery_testing
