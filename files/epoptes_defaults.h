// The files of /etc/default that Epoptes sources: /etc/default/epoptes-client (the client sources
// it with ". file" after setting SERVER=server and PORT=789, so what it sets there decides where the
// client connects, whatever /etc/hosts says) and /etc/default/epoptes (the daemon's PORT). One
// reader answers both questions asked of them, without running anything: what sh ends up with, and
// which lines to comment out or leave to the admin. A line is judged only where it is plain (whole
// assignments at the top level of the file, nothing that runs or continues); a value that only
// running the file would tell (a command substitution, the environment) is said to be unknown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

namespace epoptes {
// What epoptes-client sets before it sources the file, and the port the daemon listens on.
inline constexpr const char* kDefaultServerName = "server";  // /etc/hosts and DNS match it in any case
inline constexpr unsigned kServerPort = 789;
}  // namespace epoptes

struct SettingLine {
  int number = 0;          // from 1
  std::size_t offset = 0;  // where it starts in the text
  std::string line;        // as written, without its line end
};

// What sh ends up with for one of SERVER and PORT.
struct Setting {
  std::string value;               // where known
  bool known = true;               // false: only running the file would tell
  std::optional<SettingLine> set;  // the line that set it last; none: the client's default
};

struct ClientSettings {
  Setting server;
  Setting port;
  // Plain assignments (an "export" before them or not) of SERVER to anything but the name server
  // (in any case) or of PORT to anything but 789, alone on their line: commenting them out points
  // the client back.
  std::vector<SettingLine> pointing;
  // The first line that names SERVER or PORT in any other way (inside an if, a quoted or continued
  // line, unset, a command with an assignment before it, beside another command): what sh makes of
  // it cannot be told without running the file, nor can it be commented out without the risk of
  // breaking the file.
  std::optional<SettingLine> unclear;
};

ClientSettings ReadClientSettings(std::string_view text);

// The file at `path` read: a missing one, or anything but a regular file, as empty (the client
// sources only a file); `error` the errno that kept a file there from being read.
struct SettingsFile {
  int error = 0;
  std::string text;
  ClientSettings settings;
};
SettingsFile ReadSettingsFile(const std::string& path);

// `text` with "#" put before each of `lines` (as ReadClientSettings found them in it); every other
// byte stays.
std::string CommentedOut(std::string_view text, const std::vector<SettingLine>& lines);

// The sentence for an unclear line of the file at `path`, the same for diagnose and install-client.
std::string UnclearSetting(const std::string& path, const SettingLine& line);

// A TCP port number, 1 to 65535, read as strtoul reads it; none for anything else.
std::optional<unsigned> PortNumber(std::string_view text);

}  // namespace zorvan
