/* The stand-in tools of the operation-overhead benchmark, one executable under several names.
 * dpkg and apt append "<name> <CLOCK_MONOTONIC ns>" to /tmp/bench-stamps and return at once
 * (dpkg -i of the server package also creates /usr/bin/epoptes, so the operation succeeds);
 * notify waits for its SIGTERM.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const char* name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
  if (strcmp(name, "notify") == 0) {
    for (;;) pause();
  }
  char line[128];
  int n = snprintf(line, sizeof line, "%s %lld\n", name, (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  int fd = open("/tmp/bench-stamps", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (write(fd, line, (size_t)n) != n) return 1;
    close(fd);
  }
  if (strcmp(name, "dpkg") == 0 && argc >= 3 && strcmp(argv[1], "-i") == 0) {
    size_t len = strlen(argv[2]);
    const char* server = "epoptes-server.deb";
    if (len >= strlen(server) && strcmp(argv[2] + len - strlen(server), server) == 0) {
      int proof = open("/usr/bin/epoptes", O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
      if (proof >= 0) close(proof);
    }
  }
  return 0;
}
