// epoptes-client's settings file, /etc/default/epoptes-client: a shell file the client sources
// (". file") after setting SERVER=server and PORT=789, so an assignment there decides where it
// connects, whatever /etc/hosts says. Read without running it: a line is judged only where it is
// plain (whole assignments at the top level of the file, nothing that runs or continues).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

struct SettingLine {
  int number = 0;          // from 1
  std::size_t offset = 0;  // where it starts in the text
  std::string line;        // as written, without its line end
};

struct ClientSettings {
  // Plain assignments (an "export" before them or not) of SERVER to anything but the name server
  // (in any case) or of PORT to anything but 789: commenting them out points the client back.
  std::vector<SettingLine> pointing;
  // The first line that names SERVER or PORT in any other way (inside an if, a quoted or continued
  // line, unset, a command with an assignment before it): it cannot be judged, nor commented out
  // without the risk of breaking the file.
  std::optional<SettingLine> unclear;
};

ClientSettings ReadClientSettings(std::string_view text);

// `text` with "#" put before each of `lines` (as ReadClientSettings found them in it); every other
// byte stays.
std::string CommentedOut(std::string_view text, const std::vector<SettingLine>& lines);

}  // namespace zorvan
