// The Epoptes parts' rules: whether each is installed, what of it is left, and what its removal
// takes, evaluated afresh at every call. A path test as the program always did, and one more
// condition: when dpkg's database (files/dpkg_database.h) knows the package and says it is not
// fully installed (unpacked, half-installed, half-configured), the probe is false.
#pragma once

#include <string>
#include <vector>

#include "machinery/places.h"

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
bool ServerInstalledAt(const std::string& proofPath, const std::string& statusPath);
bool ClientPackageInstalledAt(const std::string& proofPath, const std::string& statusPath);
bool CertificateFetchedAt(const std::string& certificatePath);
bool ClientInstalledAt(const std::string& proofPath, const std::string& statusPath,
                       const std::string& certificatePath);

// What of a part is on the computer: a package dpkg holds installed or half installed, or the
// part's proof path where no such package explains it.
struct Left {
  std::string package;  // empty for the proof path
  std::string state;    // dpkg's word, or the proof path
};
// Evidence that the client part was on this computer: epoptes-client known to dpkg in any state
// but not-installed (config-files included), its proof path, or `recorded` (an address record).
bool ClientPartEvident(bool recorded, const Places& places = Places());
// What a removal would take away: the part's package and proof path; for the client also the
// viewer and the screen-sharing server, only where `evident` or apt installed them for another
// package (by hand they are the school's own), and never while another installed package, the
// server part say, needs them.
std::vector<Left> ServerPartLeft(const Places& places = Places());
std::vector<Left> ClientPartLeft(bool evident, const Places& places = Places());
// The same for the server part: epoptes known to dpkg in any state but not-installed, or its
// proof path.
bool ServerPartEvident(const Places& places = Places());
// Whether anything of the part is left (the address record not counted).
bool ServerPartPresent();
bool ClientPartPresent();
// The companions the client's removal takes with it under the same rule.
std::vector<std::string> ClientCompanionsTaken(bool evident, const Places& places = Places());

// The room's packages on the teacher's computer: served and up to date with the teacher's own
// sources (the room-repository program says so), and whether anything of them is left.
bool RoomServed();
bool RoomLeft();
// The packages the teacher's sources could not give at the last making, one a line.
std::vector<std::string> RoomMissing();

}  // namespace zorvan
