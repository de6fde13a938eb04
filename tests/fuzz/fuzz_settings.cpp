// libFuzzer target: the settings reader on any bytes, as a hand-edited /etc/default file may hold
// them. Every assignment it returns has a shell name, stands on a line the text has, in order, and
// its line as written is that line without its line end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "files/shell_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    start = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  int last = 0;
  for (const zorvan::ShellAssignment& a : zorvan::ShellAssignments(text)) {
    if (a.name.empty() || a.line < last || a.line < 1 || static_cast<std::size_t>(a.line) > lines.size()) std::abort();
    last = a.line;
    const char first = a.name[0];
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_')) std::abort();
    std::string_view line = lines[static_cast<std::size_t>(a.line) - 1];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (a.text != line) std::abort();
  }
  return 0;
}
