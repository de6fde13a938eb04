// Shared pieces of the window tests: they run inside a sandbox computer under Xvfb, with stand-in
// dpkg, apt, adduser, deluser, epoptes-client and notify that log what they were asked to do.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "toolkit/toolkit.h"
#include "tests/standins/standins.h"
#include "ui/unit1.h"

namespace guitest {

using namespace ::standins;

// A modal box as the user saw it.
struct Box {
  std::string title;
  std::string text;       // primary text, as shown (CR already turned into line breaks)
  std::string secondary;  // explanatory text, if any
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::vector<std::string> buttons;
  bool markup = false;
};

// Answers every modal box that appears by pressing the button whose label is `button` (empty: the
// first one), and records what it showed.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(std::string button = "");
  ~BoxAnswerer();
  BoxAnswerer(const BoxAnswerer&) = delete;
  BoxAnswerer& operator=(const BoxAnswerer&) = delete;
  const std::vector<Box>& Seen() const { return seen_; }
  std::vector<std::string> Texts() const;

 private:
  static gboolean Poll(gpointer self);
  std::string button_;
  std::vector<Box> seen_;
  guint source_;
};

// A fresh window, created as the program creates it (creation event, then scaling) and shown.
std::unique_ptr<TForm1> NewForm();
void Pump(int milliseconds = 0);

// The names of the enabled controls among the buttons and the entries, in a fixed order.
std::vector<std::string> EnabledControls(const TForm1& form);

}  // namespace guitest
