/*
 * Answers each question about the computer afresh from the system itself: file status, the account
 * database and group file, or dpkg's output. Nothing is cached, and a failed query reads as "no"
 * or as an empty string.
 */
#include "machinery/computer.h"

#include <pwd.h>
#include <sys/stat.h>

#include <optional>

#include "files/group.h"
#include "files/paths.h"
#include "machinery/run.h"

namespace zorvan {

bool AstraLinuxAt(const std::string& markerPath) {
  struct stat st {};
  return stat(markerPath.c_str(), &st) == 0;
}

bool AstraLinux() { return AstraLinuxAt(paths::kAstraVersion); }

bool SystemdRuns() {
  struct stat st {};
  // lstat does not follow links, so a symbolic link here does not count.
  return lstat(paths::kSystemdRuntime, &st) == 0 && S_ISDIR(st.st_mode);
}

bool AccountInGroup(const std::string& account, const std::string& group) {
  std::optional<gid_t> primaryGid;
  if (const struct passwd* entry = getpwnam(account.c_str())) primaryGid = entry->pw_gid;
  return AccountInGroupAt(paths::kGroup, account, group, primaryGid);
}

std::string Architecture() {
  std::string arch = RunProgramForOutput("/usr/bin/dpkg", {"--print-architecture"}, "").value_or("");
  while (!arch.empty() && (arch.back() == '\n' || arch.back() == ' ')) arch.pop_back();
  return arch;
}

}  // namespace zorvan
