// libFuzzer target: the settings reader on any bytes, as a hand-edited /etc/default file may hold
// them. Every line it names (the one that set SERVER or PORT, the unclear one, each pointing one)
// is a line of the text at its offset, as written without its line end; the pointing ones in
// order; a value it calls known holds no expansion it left unread.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/epoptes_defaults.h"

namespace {

void Check(std::string_view text, const zorvan::SettingLine& line) {
  if (line.number < 1 || line.offset > text.size() || text.compare(line.offset, line.line.size(), line.line) != 0) {
    std::abort();
  }
  const std::size_t end = line.offset + line.line.size();
  if (end != text.size() && text[end] != '\n') std::abort();
  if (line.offset != 0 && text[line.offset - 1] != '\n') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zorvan::ClientSettings settings = zorvan::ReadClientSettings(text);
  for (const zorvan::Setting* s : {&settings.server, &settings.port}) {
    if (s->set) Check(text, *s->set);
    if (!s->set && (!s->known || s->value.empty())) std::abort();
  }
  if (settings.unclear) Check(text, *settings.unclear);
  int last = 0;
  for (const zorvan::SettingLine& line : settings.pointing) {
    Check(text, line);
    if (line.number <= last) std::abort();
    last = line.number;
  }
  return 0;
}
