// Shared pieces of the window tests: they run inside a sandbox computer under Xvfb, with stand-in
// dpkg, apt, adduser, deluser, epoptes-client and notify that log what they were asked to do.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "toolkit/toolkit.h"
#include "ui/unit1.h"

namespace guitest {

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

// System state inside the sandbox.
enum class Proof { Absent, File, Directory, Symlink };
void SetServerProof(Proof kind);  // /usr/bin/epoptes
void SetClientProof(Proof kind);  // /usr/share/epoptes-client
void SetCertificate(bool fetched);  // a non-empty certificate, or none at all
void SetClientInstalled();          // the client's folder and a fetched certificate
void ResetInstallDir();           // empty records, empty 0755 scripts, stand-in notifier
// The install directory reset, an Astra Linux marker, and neither Epoptes part installed.
void FreshComputer();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool Exists(const std::string& path);
mode_t Mode(const std::string& path);
void Remove(const std::string& path);

// The stand-ins' shared log, one line per call ("dpkg -i /opt/...", "notify start", ...).
std::vector<std::string> StandinLog();
void ClearStandinLog();
// Whether a stand-in notifier process is alive.
bool NotifierRunning();
// Makes a stand-in fail on purpose: "dpkg" installs nothing, "apt" installs and removes nothing,
// "adduser" changes no group, "epoptes-client" fetches no certificate (and leaves it empty).
void SetStandinFails(const std::string& tool, bool fails);

// A fresh window, created as the program creates it (creation event, then scaling) and shown.
std::unique_ptr<TForm1> NewForm();
void Pump(int milliseconds = 0);

// The names of the enabled controls among the buttons and the entries, in a fixed order.
std::vector<std::string> EnabledControls(const TForm1& form);

}  // namespace guitest
