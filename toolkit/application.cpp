// Application start, the event loop, the message box, the failure box and the event dispatch.
#include <gtk/gtk.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "toolkit/toolkit.h"

namespace tk {

namespace {

// Set once and never cleared. Terminate called from OnCreate therefore makes a later Run return
// before showing the form.
bool terminated = false;

// Gives null when none of the program's windows is active; the box then has no parent. Only the
// list is freed, as the windows are not owned here.
GtkWindow* ActiveWindow() {
  GtkWindow* active = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (gtk_window_is_active(GTK_WINDOW(l->data))) active = GTK_WINDOW(l->data);
  g_list_free(tops);
  return active;
}

// Both "\r\n" and a lone '\r' become one '\n': "a\r\nb\rc" gives "a\nb\nc".
std::string WithLineBreaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

GtkWidget* NewBox(GtkMessageType type, GtkButtonsType buttons, const std::string& text) {
  // "%s" keeps the text literal: no markup, no format directives.
  GtkWidget* box = gtk_message_dialog_new(ActiveWindow(), GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  return box;
}

}  // namespace

namespace Application {

void Initialize(int* argc, char*** argv) { gtk_init(argc, argv); }

// OnCreate goes through Dispatch, so if it throws and the user chooses to go on, scaling and
// layout still take place.
void CreateForm(TForm& form) {
  if (form.OnCreate) Dispatch(form.OnCreate);
  form.ScaleTo(ScreenDpi());
  form.Layout();
}

// Each iteration blocks until there is an event, and the flag is looked at only between
// iterations.
void Run(TForm& form) {
  if (terminated) return;
  form.Show();
  while (!terminated) gtk_main_iteration();
}

void Terminate() { terminated = true; }

bool Terminated() { return terminated; }

// Cuts from the last dot, so "a.b.c" gives "a.b"; a name whose only dot comes first is kept whole.
std::string Title() {
  std::string name = program_invocation_short_name;
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// The setting counts 1024ths of a dot per inch: 98304 gives 96. Unset, the physical size decides:
// 1920 pixels over 508 mm is also 96.
int ScreenDpi() {
  gint xft = -1;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xft, nullptr);
  if (xft > 0) return static_cast<int>(std::lround(xft / 1024.0));
  GdkScreen* screen = gdk_screen_get_default();
  int mm = gdk_screen_get_width_mm(screen);
  if (mm <= 0) return 96;
  return static_cast<int>(std::lround(gdk_screen_get_width(screen) * 25.4 / mm));
}

int FirstMonitorWidth() {
  GdkRectangle r;
  gdk_screen_get_monitor_geometry(gdk_screen_get_default(), 0, &r);
  return r.width;
}

}  // namespace Application

void ShowMessage(const std::string& text) {
  GtkWidget* box = NewBox(GTK_MESSAGE_INFO, GTK_BUTTONS_OK, WithLineBreaks(text));
  gtk_window_set_title(GTK_WINDOW(box), "");
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

void ShowFailureBox(const std::string& message) {
  enum { kGoOn = 1, kEnd = 2 };
  std::string text = message;
  if (text.empty() || text.back() != '.') text += '.';
  GtkWidget* box = NewBox(GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, WithLineBreaks(text));
  gtk_window_set_title(GTK_WINDOW(box), Application::Title().c_str());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(box), "%s",
      "Нажмите «Продолжить», чтобы продолжить работу, или «Завершить», чтобы сразу закрыть программу.");
  gtk_dialog_add_buttons(GTK_DIALOG(box), "Продолжить", kGoOn, "Завершить", kEnd, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(box), kGoOn);
  int answer = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // Closing the box by other means gives another answer and the program goes on.
  if (answer == kEnd) {
    // Sends the pending window requests before exit, which does not unwind the callers' local
    // objects.
    gdk_flush();
    std::exit(0);
  }
}

// Keeps exceptions from passing through GTK's C frames. An empty handler throws
// std::bad_function_call and ends in the box too.
void Dispatch(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowFailureBox(e.what());
  } catch (...) {
    ShowFailureBox("Непредвиденная ошибка");
  }
}

void DiscardPendingInput() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  // Waits for the server, so input made during a long operation is already queued and gets dropped
  // below.
  gdk_display_sync(display);
  std::vector<GdkEvent*> kept;
  while (GdkEvent* event = gdk_event_get()) {
    switch (event->type) {
      case GDK_BUTTON_PRESS:
      case GDK_2BUTTON_PRESS:
      case GDK_3BUTTON_PRESS:
      case GDK_BUTTON_RELEASE:
      case GDK_KEY_PRESS:
      case GDK_KEY_RELEASE:
      case GDK_SCROLL:
      case GDK_MOTION_NOTIFY:
        gdk_event_free(event);
        break;
      default:
        kept.push_back(event);
    }
  }
  // Put back only after the queue is drained, or the loop above would keep meeting the same
  // events. gdk_event_put stores a copy, so ours is freed.
  for (GdkEvent* event : kept) {
    gdk_event_put(event);
    gdk_event_free(event);
  }
}

}  // namespace tk
