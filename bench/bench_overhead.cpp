// The program's own overhead around an operation, inside a sandbox computer under Xvfb: the
// window is created as the program creates it, and BitBtn1 (server installation) is clicked with
// stand-in dpkg, apt and notify that return at once. The stand-ins log CLOCK_MONOTONIC; a hook
// on map-event stamps the message box and presses its button. Two figures: click to the first
// stand-in, last stand-in to the box mapped. The baseline runs the same script through
// /bin/sh -c from a bare posix_spawn and shows a bare GTK message box on the same window.
//
//   bench_overhead STAND_IN RUNS
#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "toolkit/toolkit.h"
#include "ui/unit1.h"

extern char** environ;

namespace {

const char* const kStamps = "/tmp/bench-stamps";
const char* const kBaselineScript = "/tmp/bench-baseline.sh";

long long NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

long long boxMapped = 0;
std::string boxText;

gboolean Answer(gpointer dialog) {
  GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(dialog))));
  if (buttons) gtk_button_clicked(GTK_BUTTON(buttons->data));
  g_list_free(buttons);
  g_object_unref(dialog);
  return FALSE;
}

gboolean OnMapEvent(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
  if (!GTK_IS_MESSAGE_DIALOG(widget)) return TRUE;
  boxMapped = NowNs();
  gchar* text = nullptr;
  g_object_get(widget, "text", &text, nullptr);
  boxText = text ? text : "";
  g_free(text);
  g_idle_add(Answer, g_object_ref(widget));
  return TRUE;
}

void Pump(int ms) {
  const gint64 end = g_get_monotonic_time() + ms * 1000;
  do {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(1000);
  } while (g_get_monotonic_time() < end);
}

// The first dpkg and the last apt stamp of the run.
bool Stamps(long long& first, long long& last) {
  std::istringstream in(Read(kStamps));
  first = last = 0;
  std::string name;
  long long ns;
  while (in >> name >> ns) {
    if (name == "dpkg" && first == 0) first = ns;
    if (name == "apt") last = ns;
  }
  return first > 0 && last > 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Layout(const std::string& standIn) {
  const std::string tool = Read(standIn);
  // /opt/zorvan itself is laid out by the sandbox (tools/sandbox --layout); only stand-ins here.
  Write("/opt/zorvan/deb/epoptes-server.deb", "stand-in package\n");
  Write("/opt/zorvan/deb/epoptes-client.deb", "stand-in package\n");
  Write("/opt/zorvan/notify", tool, 0755);
  Write("/usr/local/sbin/dpkg", tool, 0755);
  Write("/usr/local/sbin/apt", tool, 0755);
  Write(kBaselineScript, "#!/bin/bash\ndpkg -i /opt/zorvan/deb/epoptes-server.deb\napt -y install -f\nexit\n", 0755);
}

// Ours: the click through the toolkit, the handler, the frame and the message box.
bool Ours(TForm1& form, double& toScript, double& toBox) {
  ::unlink("/usr/bin/epoptes");
  Write(kStamps, "");
  boxMapped = 0;
  const long long click = NowNs();
  form.BitBtn1.Click();
  long long first, last;
  if (!Stamps(first, last) || boxMapped == 0 || boxText.find("успешно") == std::string::npos) return false;
  toScript = (first - click) / 1e6;
  toBox = (boxMapped - last) / 1e6;
  return true;
}

// The floor: spawn the shell on the script, wait, show a bare box.
bool Baseline(TForm1& form, double& toScript, double& toBox) {
  ::unlink("/usr/bin/epoptes");
  Write(kStamps, "");
  boxMapped = 0;
  const long long click = NowNs();
  char sh[] = "sh", c[] = "-c", script[] = "/tmp/bench-baseline.sh";
  char* argv[] = {sh, c, script, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return false;
  int status;
  waitpid(pid, &status, 0);
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(form.Window()), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", "Установка выполнена успешно!");
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  long long first, last;
  if (!Stamps(first, last) || boxMapped == 0) return false;
  toScript = (first - click) / 1e6;
  toBox = (boxMapped - last) / 1e6;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_overhead STAND_IN RUNS\n");
    return 2;
  }
  // It replaces dpkg, apt and the install directory: only ever inside a sandbox computer.
  if (::access("/run/zorvan-sandbox", F_OK) != 0) {
    std::fprintf(stderr, "bench_overhead: runs only inside tools/sandbox\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[2]));
  Layout(argv[1]);
  ::unlink("/usr/bin/epoptes");
  ::system("rm -rf /usr/share/epoptes-client");
  tk::Application::Initialize(&argc, &argv);
  g_type_class_unref(g_type_class_ref(GTK_TYPE_MESSAGE_DIALOG));  // its signals exist from here on
  const guint mapEvent = g_signal_lookup("map-event", GTK_TYPE_WIDGET);
  if (mapEvent == 0) return 1;
  g_signal_add_emission_hook(mapEvent, 0, OnMapEvent, nullptr, nullptr);

  std::vector<double> oursScript, oursBox, baseScript, baseBox;
  for (int i = -1; i < runs; ++i) {
    ::unlink("/usr/bin/epoptes");
    auto form = std::make_unique<TForm1>();
    Form1 = form.get();
    tk::Application::CreateForm(*form);
    form->Show();
    Pump(60);
    for (int k = 0; k < 2; ++k) {
      const bool oursNow = (i + k) % 2 == 0;
      double toScript = 0, toBox = 0;
      if (!(oursNow ? Ours(*form, toScript, toBox) : Baseline(*form, toScript, toBox))) {
        std::fprintf(stderr, "bench_overhead: the %s run did not complete (box: %s)\n",
                     oursNow ? "program's" : "baseline", boxText.c_str());
        return 1;
      }
      if (i < 0) continue;
      (oursNow ? oursScript : baseScript).push_back(toScript);
      (oursNow ? oursBox : baseBox).push_back(toBox);
      Pump(5);
    }
    form.reset();
    Form1 = nullptr;
    Pump(5);
  }
  std::printf("operation: click to script start (first stand-in)\t%.3f\t%.3f\tms\tabs\t30\n",
              Median(oursScript), Median(baseScript));
  std::printf("operation: script end (last stand-in) to message box mapped\t%.3f\t%.3f\tms\tabs\t30\n",
              Median(oursBox), Median(baseBox));
  return 0;
}
