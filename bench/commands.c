/* Whole-process figures of commands run back to back, interleaved with a baseline command:
 * exec to exit (wall time) and peak resident memory, medians over RUNS runs.
 *
 *   bench_commands RUNS OURS... -- BASELINE...
 *
 * prints one line "ours_ms baseline_ms ours_mib baseline_mib". The commands' output is dropped. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Times one start of a command and reads its own peak memory from wait4, which gives usage for
   just this child. The clock starts after the file actions are prepared, so that setup is left
   out. On Linux ru_maxrss counts KiB, so 20480 is stored as 20.0 MiB. */
static int RunOnce(char** argv, double* ms, double* mib) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const double start = Now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ) != 0) return -1;
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) return -1;
  *ms = Now() - start;
  *mib = usage.ru_maxrss / 1024.0;
  posix_spawn_file_actions_destroy(&actions);
  return 0;
}

static int Compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double Median(double* v, int n) {
  /* Sorting in place loses the run order. Sorted figures 1, 2, 4, 9 give (2 + 4) / 2 = 3. */
  qsort(v, n, sizeof *v, Compare);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
  /* The last "--" wins, so OURS may hold one of its own but BASELINE may not. */
  int split = 0;
  for (int i = 2; i < argc; ++i)
    if (strcmp(argv[i], "--") == 0) split = i;
  /* The shortest valid call is "5 ls -- true": argc is 5 and split is 3. */
  if (argc < 5 || split < 3 || split == argc - 1) {
    fprintf(stderr, "usage: bench_commands RUNS OURS... -- BASELINE...\n");
    return 2;
  }
  const int runs = atoi(argv[1]);
  /* Ends the first argument list for posix_spawnp; the second ends at argv's own closing NULL. */
  argv[split] = NULL;
  char** commands[2] = {argv + 2, argv + split + 1};
  double* ms[2] = {calloc(runs, sizeof(double)), calloc(runs, sizeof(double))};
  double* mib[2] = {calloc(runs, sizeof(double)), calloc(runs, sizeof(double))};
  for (int i = 0; i < runs; ++i) {
    /* Taking turns within each run lets slow drift of the machine fall on both commands alike. */
    for (int c = 0; c < 2; ++c) {
      if (RunOnce(commands[c], &ms[c][i], &mib[c][i]) != 0) {
        fprintf(stderr, "bench_commands: cannot start %s\n", commands[c][0]);
        return 1;
      }
    }
  }
  printf("%.3f %.3f %.3f %.3f\n", Median(ms[0], runs), Median(ms[1], runs), Median(mib[0], runs), Median(mib[1], runs));
  return 0;
}
