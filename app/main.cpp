// Zorvan: sets up Epoptes on the teacher's and the pupils' computers of a classroom.
#include "toolkit/toolkit.h"
#include "ui/unit1.h"

int main(int argc, char** argv) {
  tk::Application::Initialize(&argc, &argv);
  Form1 = new TForm1;
  tk::Application::CreateForm(*Form1);
  tk::Application::Run(*Form1);
  return 0;
}
