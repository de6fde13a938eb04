// Every fixed path of the install directory and of the system files the program reads or edits.
#pragma once

namespace zorvan::paths {

inline constexpr const char* kInstallDir = "/opt/zorvan";
// The operations' lock: only root may create or open a file in /run, and a boot empties it, so
// the package neither ships nor purges it.
inline constexpr const char* kLock = "/run/zorvan.lock";
inline constexpr const char* kNotifier = "/opt/zorvan/notify";
inline constexpr const char* kWindowModule = "/opt/zorvan/zorvan-window.so";
inline constexpr const char* kServerDeb = "/opt/zorvan/deb/epoptes-server.deb";
inline constexpr const char* kClientDeb = "/opt/zorvan/deb/epoptes-client.deb";
inline constexpr const char* kUsers = "/opt/zorvan/users.txt";
inline constexpr const char* kIp = "/opt/zorvan/ip.txt";
inline constexpr const char* kInstallServerScript = "/opt/zorvan/install-server.sh";
inline constexpr const char* kRemoveServerScript = "/opt/zorvan/remove-server.sh";
inline constexpr const char* kInstallClientScript = "/opt/zorvan/install-client.sh";
inline constexpr const char* kRemoveClientScript = "/opt/zorvan/remove-client.sh";
// The room's packages on the teacher's computer: made, checked and removed by this program of
// the package, kept (with the room's key) under /var/lib, which a reinstall of Zorvan leaves.
inline constexpr const char* kRoomRepositoryTool = "/opt/zorvan/room-repository";
inline constexpr const char* kRoom = "/var/lib/zorvan/room";
inline constexpr const char* kRoomMissing = "/var/lib/zorvan/room/missing.txt";
inline constexpr const char* kRoomUnit = "/etc/systemd/system/zorvan-room.service";
// On a pupil: the teacher's repository as an apt source, the room's key it is signed by (the one
// pinned), and apt's lists of that source alone, which the client part is installed from.
inline constexpr const char* kRoomSource = "/etc/apt/sources.list.d/zorvan-room.list";
inline constexpr const char* kKeyrings = "/etc/apt/keyrings";
inline constexpr const char* kRoomKey = "/etc/apt/keyrings/zorvan-room.gpg";
inline constexpr const char* kPupilRoom = "/var/lib/zorvan";
inline constexpr const char* kRoomLists = "/var/lib/zorvan/lists";
// No other source: apt reads only the list above when it installs the client part.
inline constexpr const char* kRoomNoParts = "/var/lib/zorvan/lists/partial";
inline constexpr const char* kRoomKeyFetched = "/var/lib/zorvan/room-key.fetched";
inline constexpr const char* kRoomReleaseFetched = "/var/lib/zorvan/room-release.fetched";
inline constexpr const char* kAptHelper = "/usr/lib/apt/apt-helper";
inline constexpr const char* kOsRelease = "/etc/os-release";

inline constexpr const char* kAstraVersion = "/etc/astra_version";
inline constexpr const char* kHosts = "/etc/hosts";
// Sourced by epoptes-client (what it sets there wins over SERVER and port 789) and by the
// daemon's start (its PORT).
inline constexpr const char* kClientSettings = "/etc/default/epoptes-client";
inline constexpr const char* kServerSettings = "/etc/default/epoptes";
// There while systemd runs the computer (sd_booted): services are then its to restart.
inline constexpr const char* kSystemdRuntime = "/run/systemd/system";
inline constexpr const char* kDpkgStatus = "/var/lib/dpkg/status";
// apt's own marks: which packages it installed only as another's dependency or recommendation.
inline constexpr const char* kAptExtendedStates = "/var/lib/apt/extended_states";
inline constexpr const char* kLog = "/var/log/zorvan.log";
inline constexpr const char* kGroup = "/etc/group";
inline constexpr const char* kPasswd = "/etc/passwd";
inline constexpr const char* kProc = "/proc";
inline constexpr const char* kTcpTable = "/proc/net/tcp";
inline constexpr const char* kTcp6Table = "/proc/net/tcp6";

}  // namespace zorvan::paths
