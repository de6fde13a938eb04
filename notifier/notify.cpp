// notify: the small window shown while an install or remove operation runs, because the main
// window is blocked then. It takes no arguments and no input and ends on SIGTERM or SIGINT, and
// when the pipe its program hands it as descriptor 3 closes: the program has gone, even killed.
// Without a display it ends at once with status 0: the operation must not care.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>

namespace {

constexpr guint kTickMilliseconds = 100;

struct Notifier {
  GtkWidget* progress = nullptr;
  GtkWidget* elapsed = nullptr;
  gint64 started = 0;  // monotonic microseconds
  gint64 shownSeconds = -1;
};

void ShowElapsed(Notifier* notifier) {
  const gint64 seconds = (g_get_monotonic_time() - notifier->started) / G_USEC_PER_SEC;
  if (seconds == notifier->shownSeconds) return;
  notifier->shownSeconds = seconds;
  gchar* text = seconds >= 3600
      ? g_strdup_printf("Прошло: %d:%02d:%02d", static_cast<int>(seconds / 3600),
                        static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60))
      : g_strdup_printf("Прошло: %d:%02d", static_cast<int>(seconds / 60),
                        static_cast<int>(seconds % 60));
  gtk_label_set_text(GTK_LABEL(notifier->elapsed), text);
  g_free(text);
}

gboolean Tick(gpointer data) {
  auto* notifier = static_cast<Notifier*>(data);
  gtk_progress_bar_pulse(GTK_PROGRESS_BAR(notifier->progress));
  ShowElapsed(notifier);
  return TRUE;
}

gboolean Quit(gpointer) {
  gtk_main_quit();
  return FALSE;
}

// Nothing is ever written into the pipe: any event on it means the writing end has closed.
gboolean ProgramGone(GIOChannel*, GIOCondition, gpointer) {
  gtk_main_quit();
  return FALSE;
}

// Descriptor 3 is watched only when it is a pipe, so a notifier started by hand just runs.
void WatchProgram() {
  constexpr int kWatched = 3;
  struct stat st {};
  if (fstat(kWatched, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  GIOChannel* channel = g_io_channel_unix_new(kWatched);
  g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL), ProgramGone, nullptr);
  g_io_channel_unref(channel);
}

// The window manager's close request is refused: the operation ends the notifier, not the user.
gboolean RefuseClose(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

GtkWidget* BuildWindow(Notifier* notifier) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Подождите");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ALWAYS);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "delete-event", G_CALLBACK(RefuseClose), nullptr);

  // Without decorations the frame is the window's only edge.
  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_OUT);
  gtk_container_add(GTK_CONTAINER(window), frame);

  GtkWidget* box = gtk_vbox_new(FALSE, 10);
  gtk_container_set_border_width(GTK_CONTAINER(box), 18);
  gtk_container_add(GTK_CONTAINER(frame), box);

  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<b>Выполняется установка или удаление…</b>");
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);

  GtkWidget* wait = gtk_label_new("Пожалуйста, подождите");
  gtk_box_pack_start(GTK_BOX(box), wait, FALSE, FALSE, 0);

  notifier->progress = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(notifier->progress), 0.05);
  gtk_widget_set_size_request(notifier->progress, 300, -1);
  gtk_box_pack_start(GTK_BOX(box), notifier->progress, FALSE, FALSE, 0);

  notifier->elapsed = gtk_label_new(nullptr);
  gtk_box_pack_start(GTK_BOX(box), notifier->elapsed, FALSE, FALSE, 0);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  g_set_prgname("notify");
  if (!gtk_init_check(&argc, &argv)) return 0;

  Notifier notifier;
  notifier.started = g_get_monotonic_time();
  GtkWidget* window = BuildWindow(&notifier);
  ShowElapsed(&notifier);

  g_unix_signal_add(SIGTERM, Quit, nullptr);
  g_unix_signal_add(SIGINT, Quit, nullptr);
  WatchProgram();
  g_timeout_add(kTickMilliseconds, Tick, &notifier);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
