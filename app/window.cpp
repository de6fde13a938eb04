// The window front, as a module that the program loads when it starts without a command.
#include "toolkit/toolkit.h"
#include "ui/unit1.h"

extern "C" __attribute__((visibility("default"))) int zorvan_window_main(int* argc, char*** argv) {
  tk::Application::Initialize(argc, argv);
  Form1 = new TForm1;
  tk::Application::CreateForm(*Form1);
  tk::Application::Run(*Form1);
  return 0;
}
