/* Start-up watcher: times two window programs from exec to their main window's map, first
 * expose and last paint, and takes their peak resident memory.
 *
 *   xwatch RUNS SETTLE_MS TITLE OURS_PROGRAM BASELINE_PROGRAM
 *
 * It acts as a window manager that maps every window at once (substructure redirect on the
 * root), so it sees the program's map request before the window is viewable and can select
 * Expose and Damage on it without a race. Runs alternate between the two programs after one
 * warm-up of each. A run ends SETTLE_MS after the first expose; the program is then ended with
 * SIGTERM and wait4 gives its processor time and peak resident set. The first window either program maps must be
 * titled TITLE (a message box instead of the main window would make the figures meaningless). Prints one tab-separated row per figure:
 * figure, our median, baseline median, unit, kind, target (see bench/run).
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "median.h"

enum { kMap, kExpose, kDrawn, kCpu, kRss, kFigures };

static Display* dpy;
static int damageEvent;
static int otherWm;
static const char* title;

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int OnError(Display* d, XErrorEvent* e) {
  (void)d;
  if (e->request_code == X_ChangeWindowAttributes && e->error_code == BadAccess) otherWm = 1;
  return 0; /* a window that went away in between: nothing to do */
}

/* One start of `program`; fills figures[] in ms (kRss in MiB). Returns 0 on success. */
static int RunOnce(const char* program, int settleMs, double figures[kFigures]) {
  Window win = None;
  Damage damage = None;
  double start = Now(), mapped = -1, exposed = -1, drawn = -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(ConnectionNumber(dpy));
    execl(program, program, (char*)NULL);
    _exit(127);
  }
  int failed = 0;
  for (;;) {
    double now = Now();
    if (failed || (exposed >= 0 && now - exposed >= settleMs)) break;
    if (now - start > 20000) {
      fprintf(stderr, "xwatch: %s showed no window within 20 s\n", program);
      failed = 1;
      break;
    }
    if (!XPending(dpy)) {
      struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
      poll(&p, 1, 5);
      continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    now = Now();
    switch (ev.type) {
      case MapRequest:
        if (win == None) {
          win = ev.xmaprequest.window;
          char* name = NULL;
          if (!XFetchName(dpy, win, &name) || !name || strcmp(name, title) != 0) {
            fprintf(stderr, "xwatch: %s mapped \"%s\" first, not \"%s\"\n", program, name ? name : "", title);
            failed = 1;
          }
          if (name) XFree(name);
          XSelectInput(dpy, win, ExposureMask | StructureNotifyMask);
          damage = XDamageCreate(dpy, win, XDamageReportNonEmpty);
        }
        XMapWindow(dpy, ev.xmaprequest.window);
        XFlush(dpy);
        break;
      case ConfigureRequest: {
        XConfigureRequestEvent* r = &ev.xconfigurerequest;
        XWindowChanges c = {r->x, r->y, r->width, r->height, r->border_width, r->above, r->detail};
        XConfigureWindow(dpy, r->window, r->value_mask, &c);
        XFlush(dpy);
        break;
      }
      case MapNotify:
        if (ev.xmap.window == win && mapped < 0) mapped = now;
        break;
      case Expose:
        if (ev.xexpose.window == win && exposed < 0) exposed = now;
        break;
      default:
        if (ev.type == damageEvent + XDamageNotify) {
          XDamageNotifyEvent* d = (XDamageNotifyEvent*)&ev;
          if (d->drawable == win) {
            drawn = now;
            XDamageSubtract(dpy, d->damage, None, None);
            XFlush(dpy);
          }
        }
        break;
    }
  }
  if (damage != None) XDamageDestroy(dpy, damage);
  kill(pid, SIGTERM);
  int status;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  XSync(dpy, True); /* drop what the ended program's windows still reported */
  /* Let the server and the kernel finish with the ended program before the next one starts. */
  struct timespec pause = {0, 100 * 1000 * 1000};
  nanosleep(&pause, NULL);
  if (failed || mapped < 0) return -1;
  figures[kMap] = mapped - start;
  figures[kExpose] = exposed - start;
  figures[kDrawn] = (drawn > 0 ? drawn : exposed) - start;
  figures[kCpu] = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  figures[kRss] = usage.ru_maxrss / 1024.0;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: xwatch RUNS SETTLE_MS TITLE OURS_PROGRAM BASELINE_PROGRAM\n");
    return 2;
  }
  int runs = atoi(argv[1]), settle = atoi(argv[2]);
  title = argv[3];
  const char* programs[2] = {argv[4], argv[5]};
  if (runs < 1) return 2;
  dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "xwatch: cannot open display\n");
    return 1;
  }
  int damageError;
  if (!XDamageQueryExtension(dpy, &damageEvent, &damageError)) {
    fprintf(stderr, "xwatch: the display has no DAMAGE extension\n");
    return 1;
  }
  XSetErrorHandler(OnError);
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(dpy, False);
  if (otherWm) {
    fprintf(stderr, "xwatch: another window manager runs on this display\n");
    return 1;
  }

  double* values[2][kFigures];
  for (int p = 0; p < 2; ++p)
    for (int f = 0; f < kFigures; ++f) values[p][f] = calloc(runs, sizeof(double));
  double figures[kFigures];
  for (int p = 0; p < 2; ++p)
    if (RunOnce(programs[p], settle, figures) != 0) return 1; /* warm-up: caches, fonts */
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      int p = (i + k) % 2; /* alternate who goes first */
      if (RunOnce(programs[p], settle, figures) != 0) return 1;
      for (int f = 0; f < kFigures; ++f) values[p][f][i] = figures[f];
      fprintf(stderr, "xwatch: run %d %s: mapped %.2f ms, exposed %.2f ms, painted %.2f ms, %.1f MiB\n", i,
              programs[p], figures[kMap], figures[kExpose], figures[kDrawn], figures[kRss]);
    }
  }
  static const char* const rows[kFigures] = {
      "start-up: exec to window mapped\tms\tratio\t1.15",
      "start-up: exec to first expose\tms\tratio\t1.15",
      "start-up: exec to last paint\tms\tinfo\t-",
      "start-up: processor time (user + system)\tms\tinfo\t-",
      "peak resident memory\tMiB\tratio\t1.10",
  };
  for (int f = 0; f < kFigures; ++f) {
    const char* tab = strchr(rows[f], '\t');
    printf("%.*s\t%.3f\t%.3f%s\n", (int)(tab - rows[f]), rows[f], Median(values[0][f], runs),
           Median(values[1][f], runs), tab);
  }
  return 0;
}
