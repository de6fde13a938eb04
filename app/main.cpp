// Zorvan: sets up Epoptes on the teacher's and the pupils' computers of a classroom.
// Without arguments the window; with a command the command-line front. The window lives in a
// module of its own, loaded only here, so a command never loads GTK and its libraries.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "files/paths.h"

int main(int argc, char** argv) {
  // pkexec hands over the caller's umask; records and scripts this program or its tools create
  // must not come out world-writable.
  umask(022);
  // An ignored SIGCHLD is inherited across exec and would make every wait for a child fail.
  signal(SIGCHLD, SIG_DFL);
  if (argc > 1) return zorvan::cli::Main(std::vector<std::string>(argv + 1, argv + argc));

  void* window = dlopen(zorvan::paths::kWindowModule, RTLD_NOW | RTLD_LOCAL);
  auto* run = window ? reinterpret_cast<int (*)(int*, char***)>(dlsym(window, "zorvan_window_main")) : nullptr;
  if (!run) {
    std::fprintf(stderr, "zorvan: %s\n", dlerror());
    return 1;
  }
  return run(&argc, &argv);
}
