#include "files/os_release.h"

#include <optional>
#include <string_view>

#include "files/fd_io.h"

namespace zorvan {
namespace {

// One field's value: the file is NAME=value lines, the value quoted or not (os-release(5)).
std::string Field(std::string_view text, std::string_view name) {
  std::string value;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != '=') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    value.assign(line);  // the last one counts, as sh would have it
  }
  return value;
}

}  // namespace

std::string ReleaseCodename(const std::string& path) {
  const std::optional<std::string> text = io::ReadWholeFile(path);
  if (!text) return "unknown";
  for (const char* name : {"VERSION_CODENAME", "VERSION_ID"}) {
    std::string value = Field(*text, name);
    if (!value.empty()) return value;
  }
  return "unknown";
}

}  // namespace zorvan
