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
