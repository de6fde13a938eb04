// The installation probes, evaluated afresh at every call. A path test as the program always did,
// and one more condition: when dpkg's database knows the package and says it is not fully
// installed (unpacked, half-installed, half-configured), the probe is false. The database is read
// as dpkg reads it: the status file, then the journal entries in updates/ beside it (names of
// digits, in their numeric order), the newest paragraph of a package's instance winning.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zorvan {

// Any file-system entry at /usr/bin/epoptes counts.
bool ServerInstalled();
// The client package is in place (below) and the teacher's certificate was fetched: a client
// part that was never pointed at a teacher does not count as installed.
bool ClientInstalled();
// /usr/share/epoptes-client exists and is a directory (links followed).
bool ClientPackageInstalled();
// /etc/epoptes/server.crt is a regular file (links followed) and not empty.
bool CertificateFetched();

// The pieces, with paths given, for tests.
enum class PackageState { Unknown, Installed, Broken };
PackageState DpkgPackageState(const std::string& statusPath, const std::string& package);
// dpkg has work left that `dpkg --configure -a` takes up: a journal entry not yet folded into the
// status file, or a package unpacked, half-installed, half-configured or with triggers awaited or
// pending.
bool DpkgUnfinished(const std::string& statusPath);
bool ServerInstalledAt(const std::string& proofPath, const std::string& statusPath);
bool ClientPackageInstalledAt(const std::string& proofPath, const std::string& statusPath);
bool CertificateFetchedAt(const std::string& certificatePath);
bool ClientInstalledAt(const std::string& proofPath, const std::string& statusPath,
                       const std::string& certificatePath);

// /etc/astra_version exists (links followed): the program runs on Astra Linux only.
bool AstraLinux();
bool AstraLinuxAt(const std::string& markerPath);

// systemd runs this computer (its runtime folder is there, as sd_booted() asks): a service is
// restarted through systemctl. Not in a chroot or a sandbox computer.
bool SystemdRuns();

// Anything a removal would take away: any entry at the part's proof path, or its package left
// half installed by dpkg; for the client also the packages its removal takes with it, in any
// state dpkg holds them.
bool ServerPartPresent();
bool ClientPartPresent();

// Whether the group file lists `account` as a member of `group` (supplementary list), or the
// account's primary group is that group.
bool AccountInGroup(const std::string& account, const std::string& group);
// The same over the group file at `groupPath`, with the account's primary gid given (none when the
// account is unknown).
bool AccountInGroupAt(const std::string& groupPath, const std::string& account,
                      const std::string& group, std::optional<gid_t> primaryGid);

}  // namespace zorvan
