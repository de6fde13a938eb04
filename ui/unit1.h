// The main window: its controls, the start-up, the entry-field rules, the menu and the handlers.
#pragma once

#include <sys/types.h>

#include <string>

#include "toolkit/toolkit.h"

class TForm1 : public tk::TForm {
 public:
  TForm1();

  // In the order in which they are created.
  tk::TBitBtn BitBtn1;
  tk::TBitBtn BitBtn2;
  tk::TLabel Label1;
  tk::TLabel Label2;
  tk::TBitBtn BitBtn3;
  tk::TBitBtn BitBtn4;
  tk::TShape Shape1;
  tk::TLabel Label3;
  tk::TLabel Label4;
  tk::TEdit Edit2;
  tk::TLabel Label5;
  tk::TEdit Edit1;
  tk::TLabel Label6;
  tk::TLabel Label7;
  tk::TShape Shape2;
  tk::TShape Shape3;
  tk::TBitBtn BitBtn5;
  tk::TMenuItem MenuItem1;
  tk::TMenuItem MenuItem2;
  tk::TMenuItem MenuItem3;
  tk::TMenuItem MenuItem4;

  void FormCreate();
  void BitBtn1Click();
  void BitBtn2Click();
  void BitBtn3Click();
  void BitBtn4Click();
  void BitBtn5Click();
  void Edit1Change();
  void Edit2Change();
  void MenuItem1Click();
  void MenuItem2Click();
  void MenuItem3Click();
  void MenuItem4Click();
};

extern TForm1* Form1;

// The module's variables, alive for the program's lifetime.
extern pid_t APROCESS;           // the notifier of the operation in progress
extern const char* const USERS;  // the account list
extern const char* const IP;     // the address record
extern std::string DEL_USER;     // the account name last read from the account list
extern std::string IP_ADDR;      // the server address last read from the address record

// The three fixed information texts, CR between lines.
extern const char* const kDescriptionText;
extern const char* const kGuideText;
extern const char* const kCommandsText;
// The tooltip of MenuItem4.
extern const char* const kCheckHint;
