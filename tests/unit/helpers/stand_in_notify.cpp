// A stand-in notifier: appends "notifier <pid>" to the file named by ZORVAN_NOTIFY_LOG (if set),
// then waits for signals forever. With ZORVAN_NOTIFY_IGNORE_TERM set it ignores SIGTERM first, so
// only SIGKILL ends it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  if (std::getenv("ZORVAN_NOTIFY_IGNORE_TERM") != nullptr) signal(SIGTERM, SIG_IGN);
  if (const char* log = std::getenv("ZORVAN_NOTIFY_LOG")) {
    if (std::FILE* file = std::fopen(log, "a")) {
      std::fprintf(file, "notifier %d\n", static_cast<int>(getpid()));
      std::fclose(file);
    }
  }
  for (;;) pause();
}
