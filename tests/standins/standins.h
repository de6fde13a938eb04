// The computer a test runs on inside a sandbox: stand-in dpkg, apt, adduser, deluser,
// epoptes-client, systemctl and notify that log what they were asked to do and change the system as the
// real ones would in the ways the program looks at; the install directory laid out afresh.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace standins {

// These tests change system files: false, with a word on standard error, outside a throwaway
// sandbox computer, where they must not run.
bool InsideSandbox();

// Puts the stand-ins into /usr/local/sbin and makes the group epoptes. The sandbox has no
// /run/systemd/system, so nothing calls systemctl unless a test makes that folder.
void InstallStandins();

// System state inside the sandbox.
enum class Proof { Absent, File, Directory, Symlink };
void SetServerProof(Proof kind);  // /usr/bin/epoptes
void SetClientProof(Proof kind);  // /usr/share/epoptes-client
void SetCertificate(bool fetched);  // a non-empty certificate, or none at all
void SetClientInstalled();          // the client's folder and a fetched certificate
void ResetInstallDir();           // empty records, empty 0755 scripts, stand-in notifier
// The install directory reset, an Astra Linux marker, and neither Epoptes part installed.
void FreshComputer();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool Exists(const std::string& path);
mode_t Mode(const std::string& path);
void Remove(const std::string& path);

// The stand-ins' shared log, one line per call ("dpkg -i /opt/...", "notify start", ...).
std::vector<std::string> StandinLog();
void ClearStandinLog();
// Whether a stand-in notifier process is alive.
bool NotifierRunning();
// Makes a stand-in fail on purpose: "dpkg" installs nothing, "apt" installs and removes nothing,
// "adduser" changes no group, "epoptes-client" fetches no certificate (and leaves it empty).
// "dpkg --configure -a" fails saying why as dpkg does.
void SetStandinFails(const std::string& tool, bool fails);
// dpkg's journal holds an entry a cut left (the client half-installed); the stand-in dpkg's
// "--configure -a" empties the journal.
void SetDpkgUnfinished(bool unfinished);
// What epoptes-client -c fetches from now on (until the next reset): `certificate` as it is,
// instead of the text naming SERVER's address.
void SetShownCertificate(const std::string& certificate);

// The teacher's daemon stand-in: a socket listening on port 789 of both families, and pupils
// connected to it, each connection held (both ends) until it is destroyed.
class Port789 {
 public:
  Port789();
  ~Port789();
  Port789(const Port789&) = delete;
  Port789& operator=(const Port789&) = delete;
  // A pupil connecting from `address` (IPv4: bound to it as its source; IPv6 as given); the two
  // ends exchange a ping and its answer at once and every 2 s after, as the daemon and its
  // client do every 10 s.
  void Connect(int family, const char* address);
  // A connection from the IPv4 `address` that carries nothing, opened and held by a process of
  // the account without rights (nobody, 65534), as `nc SERVER 789` holds one.
  void Hold(const char* address);

 private:
  int Open(int family, const char* address);
  static void Ping(int daemon, int client);
  int listener_ = -1;
  std::vector<int> held_;
  std::vector<pid_t> holders_;
  std::mutex talking_;
  std::vector<std::pair<int, int>> pairs_;  // the daemon's end, the client's
  std::atomic<bool> stop_{false};
  std::thread pinger_;
};

}  // namespace standins
