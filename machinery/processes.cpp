/*
 * Walks a proc folder once and picks out root's processes whose command line belongs to
 * epoptes-client. Each numeric entry passes an owner test, then its cmdline is split and
 * classified, and only a match has its descriptors listed for socket inodes. Processes may exit
 * during the walk, so an entry whose owner or command line cannot be read is skipped, and the
 * result is a snapshot.
 */
#include "machinery/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "files/fd_io.h"
#include "files/paths.h"

namespace zorvan {
namespace {

// The closing NUL of "sh\0x\0" adds no empty third argument, but an empty argument in the middle
// is kept, so positions match argv.
std::vector<std::string> Arguments(const std::string& cmdline) {
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t nul = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
    at = nul == std::string::npos ? cmdline.size() : nul + 1;
  }
  return args;
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// What of epoptes-client the arguments are, or empty: "sh /usr/sbin/epoptes-client", its shell
// ("epoptes-client", as exec -a names it), or the socat it execs, whose last argument runs that
// shell ("EXEC:bash -c \"exec -a epoptes-client sh\"").
std::string ClientPart(const std::vector<std::string>& args) {
  // A kernel thread's cmdline is empty, which gives no arguments.
  if (args.empty()) return {};
  const std::string& zero = args[0];
  // socat is settled here: without an EXEC: argument naming epoptes-client it serves something
  // else and is left out.
  if (EndsWith(zero, "socat")) {
    for (const std::string& a : args) {
      if (a.compare(0, 5, "EXEC:") == 0 && a.find("epoptes-client") != std::string::npos) return "socat";
    }
    return {};
  }
  if (zero == "epoptes-client" || EndsWith(zero, "/epoptes-client")) return "epoptes-client";
  if (args.size() > 1 && (EndsWith(zero, "sh") || EndsWith(zero, "bash")) &&
      (args[1] == "epoptes-client" || EndsWith(args[1], "/epoptes-client"))) {
    return "epoptes-client";
  }
  return {};
}

}  // namespace

std::vector<ClientProcess> RootClientProcessesAt(const std::string& procRoot) {
  std::vector<ClientProcess> found;
  DIR* dir = opendir(procRoot.c_str());
  if (!dir) return found;
  while (const struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    const std::string base = procRoot + "/" + name;
    struct stat st {};
    // The folder belongs to the process's effective user.
    if (stat(base.c_str(), &st) != 0 || st.st_uid != 0) continue;
    const std::optional<std::string> cmdline = io::ReadWholeFile(base + "/cmdline");
    if (!cmdline) continue;
    const std::string what = ClientPart(Arguments(*cmdline));
    if (what.empty()) continue;
    ClientProcess p;
    p.pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
    p.what = what;
    const std::string fds = base + "/fd";
    if (DIR* fdDir = opendir(fds.c_str())) {
      // Set on opening, so empty sockets with true means none were found, and with false means not
      // known.
      p.descriptorsRead = true;
      while (const struct dirent* f = readdir(fdDir)) {
        if (f->d_name[0] == '.') continue;
        // readlink writes no terminator; the zeroed buffer and the byte held back give strtoul its
        // end.
        char target[64] = {};
        const ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
        // "socket:[12345]"
        if (n > 8 && std::strncmp(target, "socket:[", 8) == 0) p.sockets.push_back(std::strtoul(target + 8, nullptr, 10));
      }
      closedir(fdDir);
    }
    found.push_back(std::move(p));
  }
  closedir(dir);
  return found;
}

std::vector<ClientProcess> RootClientProcesses() { return RootClientProcessesAt(paths::kProc); }

}  // namespace zorvan
