// "Проверка" (MenuItem4) shows in the message box what `zorvan diagnose` finds on this computer,
// the same text: each case compares the box with the real program's answer run right after it,
// on a computer with neither part and on a pupil whose teacher refuses the connection (the
// connected pupil and the serving teacher are the classroom scenario's, with the real packages).
// It runs as an operation runs, the notifier shown and stopped, and changes nothing: no control,
// no file, no tool run.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "files/paths.h"
#include "machinery/epoptes.h"
#include "tests/gui/support.h"

using namespace guitest;
namespace paths = zorvan::paths;

namespace {

std::string Diagnose() {
  std::string out;
  FILE* p = popen(ZORVAN_PROGRAM " diagnose 2>/dev/null", "r");
  if (!p) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  pclose(p);
  return out;
}

struct Case {
  const char* name;
  std::function<void()> computer;
  const char* begins;  // the sentence's start
  const char* code;
};

void PupilOf(const std::string& address) {
  SetClientInstalled();
  WriteFile(paths::kIp, address);
  WriteFile(paths::kHosts, "127.0.0.1 localhost\n127.0.1.1 pc7\n" + address + " SERVER\n");
}

// Whether the notifier started: its exec opens its file, which inotify records at once however
// soon it is stopped (a diagnosis can take less time than a busy machine lets any watcher look);
// a notifier that runs on may open the file again.
class NotifierStarts {
 public:
  NotifierStarts() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, paths::kNotifier, IN_OPEN), 0);
  }
  ~NotifierStarts() { close(fd_); }
  int Count() const {
    int n = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len) {
        if (reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) ++n;
      }
    }
    return n;
  }

 private:
  int fd_;
};

class Check : public testing::TestWithParam<Case> {};

TEST_P(Check, ShowsWhatZorvanDiagnoseSaysAndChangesNothing) {
  FreshComputer();
  Remove(zorvan::paths::kClientSettings);
  GetParam().computer();
  auto form = NewForm();
  TForm1& f = *form;
  f.Edit2.SetFocus();
  GtkWidget* const focus = gtk_window_get_focus(GTK_WINDOW(f.Window()));
  const auto enabled = EnabledControls(f);
  const auto texts = std::make_pair(f.Edit1.Text(), f.Edit2.Text());
  const auto colours = std::make_pair(f.Shape2.BrushColor(), f.Shape3.BrushColor());
  const std::string hosts = ReadFile(paths::kHosts), ip = ReadFile(paths::kIp);
  ClearStandinLog();

  // The window is blocked while the diagnosis reads, the notifier shown.
  NotifierStarts starts;
  BoxAnswerer boxes;
  f.MenuItem4.Click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  const Box& box = boxes.Seen()[0];
  EXPECT_EQ(box.type, GTK_MESSAGE_INFO);
  EXPECT_EQ(box.title, "");
  EXPECT_EQ(box.text + "\n", Diagnose());
  EXPECT_EQ(box.text.rfind(GetParam().begins, 0), 0u) << box.text;
  EXPECT_EQ(box.text.substr(box.text.rfind('\n') + 1), std::string("Код причины: ") + GetParam().code);

  EXPECT_GE(starts.Count(), 1) << "no notifier while the diagnosis read";
  EXPECT_FALSE(NotifierRunning());
  EXPECT_EQ(APROCESS, 0);
  EXPECT_EQ(EnabledControls(f), enabled);
  EXPECT_EQ(std::make_pair(f.Edit1.Text(), f.Edit2.Text()), texts);
  EXPECT_EQ(std::make_pair(f.Shape2.BrushColor(), f.Shape3.BrushColor()), colours);
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(f.Window())), focus);
  EXPECT_EQ(ReadFile(paths::kHosts), hosts);
  EXPECT_EQ(ReadFile(paths::kIp), ip);
  EXPECT_TRUE(StandinLog().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Computers, Check,
    testing::Values(
        Case{"NeitherPart", [] {},
             "КЛИЕНТСКАЯ ЧАСТЬ (пакет epoptes-client) не установлена. Установите её и направьте к компьютеру учителя: "
             "zorvan install-client АДРЕС_УЧИТЕЛЯ.",
             "client-not-installed"},
        // The teacher's address answers, but nothing listens on 789.
        Case{"TeacherRefuses", [] { PupilOf("127.0.0.7"); },
             "Компьютер 127.0.0.7 отвечает, но порт TCP 789 на нём закрыт", "teacher-refused"}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
