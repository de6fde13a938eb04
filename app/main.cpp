// Zorvan: sets up Epoptes on the teacher's and the pupils' computers of a classroom.
#include <signal.h>
#include <sys/stat.h>

#include "toolkit/toolkit.h"
#include "ui/unit1.h"

int main(int argc, char** argv) {
  // pkexec hands over the caller's umask; records and scripts this program or its tools create
  // must not come out world-writable.
  umask(022);
  // An ignored SIGCHLD is inherited across exec and would make every wait for a child fail.
  signal(SIGCHLD, SIG_DFL);
  tk::Application::Initialize(&argc, &argv);
  Form1 = new TForm1;
  tk::Application::CreateForm(*Form1);
  tk::Application::Run(*Form1);
  return 0;
}
