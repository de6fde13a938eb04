// libFuzzer target: one shell word for any bytes. The quoted form is read back by the shell's own
// single-quote rules (inside quotes every byte is literal up to the next quote; outside them only
// an escaped quote may stand) and must give the input exactly; nothing else may appear outside
// the quotes, so no byte can start a command, an expansion or a second word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "files/script.h"

namespace {

// The word the shell would make of `quoted`, or false when something stands outside the quotes.
bool Unquote(const std::string& quoted, std::string& word) {
  bool inside = false;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (inside) {
      if (c == '\'') {
        inside = false;
      } else {
        word += c;
      }
    } else if (c == '\'') {
      inside = true;
    } else if (c == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '\'') {
      word += '\'';
      ++i;
    } else {
      return false;
    }
  }
  return !inside;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = zorvan::ShellQuote(input);
  std::string word;
  if (!Unquote(quoted, word) || word != input) std::abort();
  if (quoted.front() != '\'' || quoted.back() != '\'') std::abort();
  return 0;
}
