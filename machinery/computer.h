// What the computer is, beside its Epoptes parts: Astra Linux, run by systemd, an account's groups.
#pragma once

#include <string>

namespace zorvan {

// /etc/astra_version exists (links followed): the program runs on Astra Linux only.
bool AstraLinux();
bool AstraLinuxAt(const std::string& markerPath);

// systemd runs this computer (its runtime folder is there, as sd_booted() asks): a service is
// restarted through systemctl. Not in a chroot or a sandbox computer.
bool SystemdRuns();

// Whether the group file lists `account` as a member of `group` (supplementary list), or the
// account's primary group (as the name service gives it) is that group.
bool AccountInGroup(const std::string& account, const std::string& group);

// dpkg's architecture of this computer ("amd64"); empty where dpkg cannot say. Read-only, so
// always dpkg itself, never a stand-in.
std::string Architecture();

}  // namespace zorvan
