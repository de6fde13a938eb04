#include "tests/standins/standins.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "machinery/epoptes.h"

namespace standins {

namespace {

const char* const kLog = "/tmp/standin.log";

// Each stand-in logs its name and its arguments, each in brackets, so a test sees exactly how
// many arguments arrived and what each held, and "+notify" while the notifier runs.
const char* const kLogArgs = R"SH(printf '%s' "${0##*/}" >> /tmp/standin.log
for a in "$@"; do printf ' [%s]' "$a" >> /tmp/standin.log; done
pgrep -f "/opt/zorvan/[n]otify" >/dev/null && printf ' +notify' >> /tmp/standin.log
echo >> /tmp/standin.log
)SH";

std::string Standin(const std::string& body) { return std::string("#!/bin/sh\n") + kLogArgs + body; }

}  // namespace

void InstallStandins() {
  // With /tmp/click-at, dpkg clicks there twice as a user would while the window is blocked.
  WriteFile("/usr/local/sbin/dpkg", Standin(R"SH(if [ -e /tmp/click-at ]; then
  xdotool mousemove $(cat /tmp/click-at) click 1 sleep 0.1 click 1
  sleep 0.3
fi
if [ "$3 $4" = "--configure -a" ]; then
  # Finishing a cut's work: the failing one says why as dpkg does; either way the journal is read.
  if [ -e /tmp/standin-fails-dpkg ]; then
    echo "dpkg: error processing package epoptes-client (--configure):" >&2
    echo " installed epoptes-client package post-installation script subprocess returned error exit status 1" >&2
    exit 1
  fi
  echo "Setting up epoptes-client (stand-in) ..."
  rm -f /var/lib/dpkg/updates/[0-9]*
  exit 0
fi
[ -e /tmp/standin-fails-dpkg ] && exit 1
[ "$1" = -i ] || exit 0
[ -e "$2" ] || { echo "dpkg: error: cannot access archive '$2'" >&2; exit 2; }
echo "Unpacking $2 (stand-in) ..."
# With /tmp/standin-during, dpkg runs it before it installs: another program started while an operation works.
[ -x /tmp/standin-during ] && /tmp/standin-during
case $2 in
*/epoptes-server.deb) touch /usr/bin/epoptes ;;
*/epoptes-client.deb) mkdir -p /usr/share/epoptes-client ;;
esac
)SH"), 0755);
  // With /tmp/standin-power-off naming a process group, the first apt kills that whole group,
  // itself included, as a power cut would.
  WriteFile("/usr/local/sbin/apt", Standin(R"SH(if group=$(cat /tmp/standin-power-off 2>/dev/null); then
  rm -f /tmp/standin-power-off
  kill -s KILL -- "-$group"
fi
[ -e /tmp/standin-fails-apt ] && exit 100
# The options that point it at the teacher's repository alone change nothing here.
while [ "$1" = -o ]; do shift 2; done
# With /tmp/standin-apt-says, apt fails with those words, as the real one does without its sources.
[ -e /tmp/standin-apt-says ] && { cat /tmp/standin-apt-says >&2; exit 100; }
if [ "$1 $2 $3" = "-y install --install-recommends" ]; then
  [ -e "$4" ] || { echo "E: Unsupported file $4 given on commandline" >&2; exit 100; }
  case $4 in */epoptes-client.deb) mkdir -p /usr/share/epoptes-client ;; esac
  exit 0
fi
[ "$1 $2" = "-y remove" ] || exit 0
case $3 in
epoptes) rm -rf /usr/bin/epoptes ;;
epoptes-client) rm -rf /usr/share/epoptes-client ;;
esac
# As dpkg records a removal, where its database knows the package.
awk -v p="$3" '/^Package: /{ mine = ($2 == p) } mine && /^Status: / { $0 = "Status: deinstall ok config-files" } 1' \
  /var/lib/dpkg/status > /tmp/standin-status && cat /tmp/standin-status > /var/lib/dpkg/status
)SH"), 0755);
  WriteFile("/usr/local/sbin/adduser", Standin(R"SH([ -e /tmp/standin-fails-adduser ] && exit 1
awk -F: -v OFS=: -v u="$1" -v g="$2" '$1 == g { $4 = ($4 == "" ? u : $4 "," u) } 1' /etc/group > /etc/group.standin
cat /etc/group.standin > /etc/group
)SH"), 0755);
  WriteFile("/usr/local/sbin/deluser", Standin(""), 0755);
  // The teacher's repository asked for its key: nothing answers (no test traffic leaves the
  // sandbox), unless a test serves one itself and asks for the real helper.
  if (!Exists("/usr/lib/apt/apt-helper.real") && ::rename("/usr/lib/apt/apt-helper", "/usr/lib/apt/apt-helper.real") != 0) {
    ADD_FAILURE() << "no apt-helper";
  }
  WriteFile("/usr/lib/apt/apt-helper", R"SH(#!/bin/sh
[ -e /tmp/standin-real-apt-helper ] && exec /usr/lib/apt/apt-helper.real "$@"
echo "E: Failed to fetch (stand-in): nothing answers" >&2
exit 100
)SH", 0755);
  // Only the update of the teacher's repository's lists comes here.
  WriteFile("/usr/local/sbin/apt-get", Standin(""), 0755);
  // Like the real one: empties the certificate, then fetches it from the address SERVER has.
  WriteFile("/usr/local/sbin/epoptes-client", Standin(R"SH([ "$1" = -c ] || exit 0
mkdir -p /etc/epoptes
: > /etc/epoptes/server.crt
[ -e /tmp/standin-fails-epoptes-client ] && exit 1
# With /tmp/standin-shown, that is the certificate the computer answering at SERVER shows.
if [ -e /tmp/standin-shown ]; then cat /tmp/standin-shown > /etc/epoptes/server.crt; exit 0; fi
awk '$2 == "SERVER" { print "certificate of " $1; exit }' /etc/hosts > /etc/epoptes/server.crt
)SH"), 0755);
  // Called only where systemd runs (a test makes /run/systemd/system for that): logs, changes nothing.
  WriteFile("/usr/local/sbin/systemctl", Standin(""), 0755);
  if (system("getent group epoptes >/dev/null || groupadd epoptes") != 0) ADD_FAILURE() << "groupadd";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// In the process, as rm -rf would: every test case resets several paths, and each process
// started costs more than the work.
void Remove(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) ADD_FAILURE() << "removing " << path << ": " << error.message();
}

static void SetProof(const std::string& path, Proof kind) {
  Remove(path);
  switch (kind) {
    case Proof::Absent: break;
    case Proof::File: WriteFile(path, ""); break;
    case Proof::Directory: ::mkdir(path.c_str(), 0755); break;
    case Proof::Symlink: ::mkdir("/tmp/proof-target", 0755); ::symlink("/tmp/proof-target", path.c_str()); break;
  }
}

void SetServerProof(Proof kind) { SetProof("/usr/bin/epoptes", kind); }
void SetClientProof(Proof kind) { SetProof("/usr/share/epoptes-client", kind); }

void SetCertificate(bool fetched) {
  Remove("/etc/epoptes");
  if (!fetched) return;
  ::mkdir("/etc/epoptes", 0755);
  WriteFile(zorvan::epoptes::kCertificate, "certificate of an earlier teacher\n");
}

void SetClientInstalled() {
  SetClientProof(Proof::Directory);
  SetCertificate(true);
}

void ResetInstallDir() {
  // The sandbox lays /opt/zorvan out as the package would (tools/sandbox --layout); the first
  // reset keeps that fresh layout aside and every reset returns to it.
  // The folder itself stays: a test may have mounted a small file system on it.
  if (system("{ test -d /run/fresh-layout || cp -a /opt/zorvan /run/fresh-layout; } && "
             "find /opt/zorvan -mindepth 1 -delete && cp -a /run/fresh-layout/. /opt/zorvan/") != 0)
    ADD_FAILURE() << "no fresh /opt/zorvan: the sandbox needs --layout BUILD";
  WriteFile("/opt/zorvan/deb/epoptes-server.deb", "stand-in package\n");
  WriteFile("/opt/zorvan/deb/epoptes-client.deb", "stand-in package\n");
  // One sleep for the whole wait, where a loop started one twenty times a second; the shell's
  // wait returns at once to the trap.
  WriteFile("/opt/zorvan/notify", R"SH(#!/bin/sh
trap 'kill $! 2>/dev/null; exit 0' TERM
sleep 3600 &
wait
)SH", 0755);
  // The room's packages: served unless /tmp/standin-room-stale says otherwise; `check` is asked
  // before and after every install-server, so only the work is logged.
  WriteFile("/opt/zorvan/room-repository", std::string("#!/bin/sh\n") + R"SH(case $1 in
check) [ ! -e /tmp/standin-room-stale ]; exit ;;
esac
)SH" + kLogArgs + R"SH(case $1 in
make) [ -e /tmp/standin-fails-room-repository ] && exit 1; mkdir -p /var/lib/zorvan/room; rm -f /tmp/standin-room-stale ;;
remove) rm -rf /var/lib/zorvan/room ;;
esac
)SH", 0755);
  Remove("/var/lib/zorvan");
  for (const char* tool : {"dpkg", "apt", "adduser", "epoptes-client"}) SetStandinFails(tool, false);
  SetDpkgUnfinished(false);
  for (const char* flag : {"/tmp/standin-during", "/tmp/standin-power-off", "/tmp/standin-hold", "/tmp/standin-holding",
                           "/tmp/standin-apt-says", "/tmp/standin-shown", "/tmp/standin-room-stale",
                           "/tmp/standin-fails-room-repository", "/tmp/standin-real-apt-helper"}) {
    ::unlink(flag);
  }
  ClearStandinLog();
}

void SetDpkgUnfinished(bool unfinished) {
  const char* const entry = "/var/lib/dpkg/updates/0000";
  if (!unfinished) {
    ::unlink(entry);
    return;
  }
  // As a dpkg killed while unpacking the client leaves its journal.
  WriteFile(entry, "Package: epoptes-client\nStatus: install reinstreq half-installed\nArchitecture: all\nVersion: 23.01-1\n");
}

void FreshComputer() {
  ResetInstallDir();
  WriteFile("/etc/astra_version", "CE\n");
  SetServerProof(Proof::Absent);
  SetClientProof(Proof::Absent);
  SetCertificate(false);
}

std::vector<std::string> StandinLog() {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(kLog));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// As pgrep -f would: a process whose command line names the notifier.
bool NotifierRunning() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find("/opt/zorvan/notify") != std::string::npos) return true;
  }
  return false;
}

void ClearStandinLog() { WriteFile(kLog, ""); }

void SetStandinFails(const std::string& tool, bool fails) {
  std::string flag = "/tmp/standin-fails-" + tool;
  if (fails)
    WriteFile(flag, "");
  else
    ::unlink(flag.c_str());
}

void SetShownCertificate(const std::string& certificate) { WriteFile("/tmp/standin-shown", certificate); }

bool InsideSandbox() {
  if (access("/run/zorvan-sandbox", F_OK) == 0) return true;
  std::fprintf(stderr, "refusing to run: not inside a sandbox computer (use tools/sandbox)\n");
  return false;
}

Port789::Port789() {
  listener_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(listener_, 0);
  const int off = 0, on = 1;
  setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(789);
  EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  EXPECT_EQ(listen(listener_, 8), 0);
}

Port789::~Port789() {
  stop_ = true;
  if (pinger_.joinable()) pinger_.join();
  for (const int fd : held_) close(fd);
  for (const pid_t pid : holders_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (listener_ >= 0) close(listener_);
}

// A ping and its answer: each end's data received and acknowledged.
void Port789::Ping(int daemon, int client) {
  char byte = 0;
  if (write(daemon, "p", 1) == 1 && read(client, &byte, 1) == 1 && write(client, "a", 1) == 1) {
    (void)!read(daemon, &byte, 1);
  }
}

void Port789::Connect(int family, const char* address) {
  const int fd = Open(family, address);
  const int accepted = accept(listener_, nullptr, nullptr);
  Ping(accepted, fd);
  held_.push_back(fd);
  held_.push_back(accepted);
  std::lock_guard<std::mutex> lock(talking_);
  pairs_.emplace_back(accepted, fd);
  if (!pinger_.joinable()) {
    pinger_ = std::thread([this] {
      for (int tick = 1; !stop_; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (tick % 20 != 0) continue;
        std::lock_guard<std::mutex> held(talking_);
        for (const auto& [daemon, client] : pairs_) Ping(daemon, client);
      }
    });
  }
}

void Port789::Hold(const char* address) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    Open(AF_INET, address);
    (void)!write(ready[1], "", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte;
  EXPECT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  holders_.push_back(pid);
  held_.push_back(accept(listener_, nullptr, nullptr));
}

int Port789::Open(int family, const char* address) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, address, &from.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << address;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(789);
    inet_pton(AF_INET, address, &to.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << address;
  } else {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(789);
    inet_pton(AF_INET6, address, &to.sin6_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << address;
  }
  return fd;
}

}  // namespace standins
