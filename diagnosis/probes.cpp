// The probes over this computer. Only the name's lookup, connect and the certificate's fetch use
// the network, each bounded in time; nothing here writes anything.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "diagnosis/diagnosis.h"
#include "files/dpkg_database.h"
#include "files/fd_io.h"
#include "files/group.h"
#include "files/hosts.h"
#include "files/os_release.h"
#include "files/paths.h"
#include "machinery/computer.h"
#include "files/records.h"
#include "machinery/certificate.h"
#include "machinery/epoptes.h"
#include "machinery/parts.h"
#include "machinery/run.h"

namespace zorvan::diagnosis {
namespace {

// Turns a numeric address into raw network-order bytes, trying IPv4 before IPv6. `out` needs room
// for 16 bytes, of which IPv4 fills just the first 4, so callers take the length to compare or
// copy from `family`. A host name fails both parses and gives false, with `family` left as it was.
bool Bytes(const std::string& address, int& family, unsigned char* out) {
  if (inet_pton(AF_INET, address.c_str(), out) == 1) {
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), out) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

// As socat 1.7 asks the resolver: getaddrinfo with AI_PASSIVE, no family, a stream over TCP
// (the port numeric, so no service is looked up).
Resolution Resolve(const std::string& name) {
  // Runs in the child that ResolveWithin forks, since getaddrinfo takes no time limit of its own.
  Resolution r;
  errno = 0;
  addrinfo hints {};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int error = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (error != 0) {
    // EAI_SYSTEM means the real reason is in errno, so it is read here before another call can
    // change it; the other codes have texts of their own.
    r.error = error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error);
    r.unanswered = error == EAI_AGAIN;
    return r;
  }
  // The list's order is kept, because FirstAddress picks by position. Entries that are neither
  // IPv4 nor IPv6 are passed over.
  for (const addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    r.addresses.emplace_back(text);
  }
  freeaddrinfo(list);
  return r;
}

// Monotonic, not wall-clock, time: setting the computer's clock during a wait neither stretches
// nor cuts the deadline in ResolveWithin.
long long NowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The certificate shown at the address, as `epoptes-client -c` fetches it: openssl s_client,
// bounded by timeout(1), nothing sent.
std::optional<std::string> ShownCertificate(const std::string& address, unsigned port) {
  // An IPv6 address has colons of its own, so it goes in brackets to keep the port's colon apart.
  // The limit passed to timeout is in whole seconds, 3000 / 1000 = 3, and -k 1 kills openssl a
  // second later if it ignores the first signal.
  const std::string at = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                         std::to_string(port);
  const std::optional<std::string> out =
      RunProgramForOutput("timeout", {"-k", "1", std::to_string(kConnectWaitMs / 1000), "openssl", "s_client",
                                      "-connect", at},
                          "");
  if (!out) return std::nullopt;
  const std::optional<std::vector<std::string>> all = PemCertificates(*out);
  if (!all || all->empty()) return std::nullopt;
  // s_client prints the server's own certificate, so the first one found is the one to compare
  // with the held one.
  return all->front();
}

// An unreadable file and a file without a certificate both come out as none. The first certificate
// is taken, as in ShownCertificate, so the two results can be compared.
std::optional<std::string> HeldCertificate() {
  const std::optional<std::string> pem = io::ReadWholeFile(epoptes::kCertificate);
  if (!pem) return std::nullopt;
  const std::optional<std::vector<std::string>> all = PemCertificates(*pem);
  if (!all || all->empty()) return std::nullopt;
  return all->front();
}

// Unfinished is asked first and wins even where ClientPackageInstalled would say yes. Any other
// dpkg state leaves the answer to that function.
PackageState ClientPackage() {
  if (DpkgPackageState(paths::kDpkgStatus, epoptes::kClientPackage) == PackageState::Unfinished) return PackageState::Unfinished;
  return ClientPackageInstalled() ? PackageState::Installed : PackageState::Absent;
}

// A record that cannot be read and an empty one are alike to the caller: no teacher recorded. The
// exception stops here so that the diagnosis can go on to report it as a finding.
std::optional<std::string> Recorded() {
  try {
    const std::string address = ReadAddress(paths::kIp);
    if (!address.empty()) return address;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// Keeps the table rows that are established connections of root to this very address and port,
// whose peer is not gone, and gives each local address once. An address that is not numeric gives
// an empty list, which LiveConnectionAt reads as not connected.
std::vector<std::string> LiveConnectionSourcesAt(const std::vector<std::string>& tablePaths, const std::string& address,
                                                 unsigned port, const std::vector<ClientProcess>& processes) {
  std::vector<std::string> sources;
  int family = 0;
  unsigned char want[16];
  if (!Bytes(address, family, want)) return sources;
  const size_t size = family == AF_INET ? 4 : 16;
  // Where root's client could be looked into, its own sockets decide; else (an account without
  // rights, which may not even see root's processes) a socket of root's does.
  bool descriptorsRead = false;
  // One process whose descriptors could be read is enough to make the strict rule hold for the
  // whole table: from then on a socket counts only if its inode is in this list.
  std::vector<unsigned long> inodes;
  for (const ClientProcess& p : processes) {
    descriptorsRead |= p.descriptorsRead;
    inodes.insert(inodes.end(), p.sockets.begin(), p.sockets.end());
  }
  for (const TcpSocket& s : ReadTcpTables(tablePaths)) {
    // State 1 is an established connection in the kernel's TCP table. The size is compared before
    // memcmp, so an IPv4 row's 4 bytes are never read as 16.
    if (s.state != 1 || s.remotePort != port || s.remote.size() != size || std::memcmp(s.remote.data(), want, size) != 0 ||
        PeerGone(s) || s.uid != 0) {
      continue;
    }
    // With no descriptors read this starts true and the inodes do not matter. With descriptors
    // read but no sockets held it stays false for each row, so another root program's connection
    // to the same port is not taken for the client's.
    bool own = !descriptorsRead;
    for (unsigned long inode : inodes) own = own || inode == s.inode;
    const std::string source = AddressText(s.local);
    if (own && std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
  }
  return sources;
}

// Built on the sources so that both probes judge a connection by the same rule.
bool LiveConnectionAt(const std::vector<std::string>& tablePaths, const std::string& address, unsigned port,
                      const std::vector<ClientProcess>& processes) {
  return !LiveConnectionSourcesAt(tablePaths, address, port, processes).empty();
}

// The child looks the name up and writes the result into a pipe; the parent reads until the pipe
// ends or the deadline passes, then reaps the child in either case. A failed pipe or fork is
// reported as an error with `unanswered` false, since no name server was asked.
Resolution ResolveWithin(const std::string& name, int waitMs) {
  Resolution r;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  io::Fd in(ends[0]), out(ends[1]);
  const pid_t child = fork();
  if (child < 0) {
    r.error = std::strerror(errno);
    return r;
  }
  if (child == 0) {
    // One line each: "E" and the error, "A" and an address; "U" for the resolver's own timeout.
    const Resolution found = Resolve(name);
    std::string text = found.error.empty() ? "" : std::string(found.unanswered ? "U" : "E") + found.error + "\n";
    for (const std::string& a : found.addresses) text += "A" + a + "\n";
    // The text goes out in one piece after the lookup has ended. _exit then leaves without running
    // the parent's exit handlers or flushing its copied stdio buffers a second time.
    io::WriteAll(out.get(), text);
    _exit(0);
  }
  // The parent's own writing end has to be closed first: while it is open, read would never report
  // the end of the pipe, and each lookup would run to the deadline.
  out.Close();
  std::string text;
  const long long deadline = NowMs() + waitMs;
  bool ended = false;
  while (!ended) {
    // Counted anew on each pass, so interrupted calls and partial reads use up the same budget
    // instead of starting it over.
    const long long left = deadline - NowMs();
    if (left <= 0) break;
    struct pollfd p {in.get(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[4096];
    const ssize_t n = read(in.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ended = true;
    else text.append(chunk, static_cast<size_t>(n));
  }
  // A child stuck in the resolver is killed before waitpid, which would otherwise block for as
  // long as the lookup does. Waiting after the kill leaves no zombie behind.
  if (!ended) kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Whatever arrived before the deadline is dropped, as it may be cut in the middle of a line.
  // With waitMs 3000 the sentence says 3 seconds.
  if (!ended) {
    r.unanswered = true;
    r.waitedMs = waitMs;
    r.error = "нет ответа за " + std::to_string(waitMs / 1000) + " с";
    return r;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] == 'A') r.addresses.push_back(line.substr(1));
    if (line[0] == 'E' || line[0] == 'U') r.error = line.substr(1);
    if (line[0] == 'U') r.unanswered = true;
  }
  return r;
}

// Starts a non-blocking connect and sorts its outcome into the four kinds of Reach. It takes
// numeric addresses only; a name gives NoRoute with EINVAL, without touching the network.
Connect ConnectWithin(const std::string& address, unsigned port, int waitMs) {
  Connect result;
  int family = 0;
  unsigned char bytes[16];
  if (!Bytes(address, family, bytes)) {
    result.reach = Reach::NoRoute;
    result.error = EINVAL;
    return result;
  }
  sockaddr_storage to {};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in->sin_addr, bytes, 4);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in6->sin6_addr, bytes, 16);
    length = sizeof *in6;
  }
  io::Fd fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int error = 0;
  if (!fd.valid()) {
    error = errno;
  } else if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length) != 0) {
    error = errno;
    // EINPROGRESS is the usual start of a non-blocking connect, not a failure. The socket turns
    // writable on success and on failure alike, so SO_ERROR is what tells them apart: 0 means
    // connected.
    if (error == EINPROGRESS) {
      struct pollfd p {fd.get(), POLLOUT, 0};
      int ready;
      do ready = poll(&p, 1, waitMs);
      while (ready < 0 && errno == EINTR);
      if (ready == 0) return result;  // nothing answered in time
      socklen_t size = sizeof error;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    }
  }
  if (error == 0) {
    result.reach = Reach::Answered;
  } else if (error == ECONNREFUSED) {
    result.reach = Reach::Refused;
    result.error = error;
  } else if (error == ETIMEDOUT) {
    // The kernel's own timeout counts the same as silence until waitMs, and `error` stays 0 for
    // both.
    result.reach = Reach::Unanswered;
  } else {
    // Everything else lands here with its errno, a failure to create the socket included, for
    // instance where the computer has no IPv6.
    result.reach = Reach::NoRoute;
    result.error = error;
  }
  return result;
}

// Broken down with gmtime_r, so the computer's time zone does not shift it: 0 gives "1970-01-01
// 00:00:00 UTC".
std::string DateText(long long seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

namespace {

// Fetched into a file of its own under /tmp and read back: nothing of the computer changes.
std::optional<std::string> RoomRelease(const std::string& address) {
  // mkstemp replaces the X's and creates the file, so the name is this run's own. The descriptor
  // is closed at once because the helper is given the path.
  char path[] = "/tmp/zorvan-diagnose-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  close(fd);
  io::Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  ChildIo io;
  io.noInput = true;
  io.output = null.get();
  const std::string url = "http://" + address + ":" + std::to_string(epoptes::kRoomPort) + "/InRelease";
  // No retries and a 3 second timeout keep a silent teacher from holding up the diagnosis. The
  // text is read only after status 0, and the file is removed whatever the outcome.
  const int status = RunProgram(paths::kAptHelper, {"-o", "Acquire::http::Timeout=3", "-o", "Acquire::Retries=0",
                                                    "download-file", url, path}, io);
  std::optional<std::string> text = status == 0 ? io::ReadWholeFile(path) : std::nullopt;
  unlink(path);
  return text;
}

std::pair<std::string, std::string> OwnRelease() {
  const std::string codename = ReleaseCodename(paths::kOsRelease);
  return {codename, Architecture()};
}

}  // namespace

// Binds each probe to this computer's paths. Nothing is read while binding; the work is done when
// a probe is called, so checks after the first failure cost nothing.
PupilProbes SystemPupil() {
  PupilProbes p;
  p.clientPackage = ClientPackage;
  p.certificateHeld = CertificateFetched;
  p.target = [] { return ReadTarget(paths::kClientSettings); };
  p.recordedTeacher = Recorded;
  p.clientProcesses = RootClientProcesses;
  p.liveConnection = [](const std::string& address, unsigned port, const std::vector<ClientProcess>& processes) {
    return LiveConnectionAt(TcpTables(), address, port, processes);
  };
  // Reads the tables again, apart from liveConnection, so a connection that drops between the two
  // calls can leave this list empty.
  p.sources = [](const std::string& address, unsigned port, const std::vector<ClientProcess>& processes) {
    return LiveConnectionSourcesAt(TcpTables(), address, port, processes);
  };
  p.resolve = [](const std::string& name) { return ResolveWithin(name, kConnectWaitMs); };
  p.hostsLine = [](const std::string& name, const std::string& address) {
    return FindHostLineWith(paths::kHosts, name, address);
  };
  p.connect = [](const std::string& address, unsigned port) { return ConnectWithin(address, port, kConnectWaitMs); };
  p.shownCertificate = ShownCertificate;
  p.heldCertificate = HeldCertificate;
  // An empty fingerprint is replaced by a word, so the sentence that quotes it has no gap.
  p.fingerprint = [](const std::string& der) {
    const std::string print = Sha256Fingerprint(der);
    return print.empty() ? std::string("неизвестен") : print;
  };
  p.now = [] { return static_cast<long long>(time(nullptr)); };
  p.roomRelease = RoomRelease;
  p.ownRelease = OwnRelease;
  return p;
}

// The file's presence is tested with lstat, so a symbolic link counts even if its target is
// missing. Diagnose uses the same test to choose the role.
TeacherProbes SystemTeacher() {
  TeacherProbes p;
  p.serverProof = [] {
    struct stat st {};
    return lstat(epoptes::kServerProof, &st) == 0;
  };
  p.partUnfinished = [] {
    return DpkgPackageState(paths::kDpkgStatus, epoptes::kServerPackage) == PackageState::Unfinished;
  };
  p.settings = [] { return ReadTarget(paths::kServerSettings); };
  p.listening = [](unsigned port) { return ListeningAt(TcpTables(), port); };
  p.teacherAccounts = [] { return GroupMembersAt(paths::kGroup, paths::kPasswd, epoptes::kGroup); };
  p.pupils = [](unsigned port) { return ConnectedPupils(epoptes::kDaemonSocket, TcpTables(), port); };
  return p;
}

Finding Diagnose() {
  struct stat st {};
  // The cheap test comes first and settles the role: with the server's file present, the pupil's
  // checks are not run at all, even if a client is installed too.
  if (lstat(epoptes::kServerProof, &st) == 0) return DiagnoseTeacher(SystemTeacher());
  // A connected pupil is told so before dpkg's database is read (for a server part that dpkg
  // holds half installed): that read costs more than the rest.
  const PupilProbes pupil = SystemPupil();
  if (std::optional<Finding> connected = ConnectedPupil(pupil)) return *connected;
  // Reached only by a computer that is not a connected pupil. ServerPartPresent catches a server
  // part without its file; otherwise the full pupil's diagnosis runs with the same probes.
  return ServerPartPresent() ? DiagnoseTeacher(SystemTeacher()) : DiagnosePupil(pupil);
}

}  // namespace zorvan::diagnosis
