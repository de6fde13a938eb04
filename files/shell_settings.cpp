#include "files/shell_settings.h"

#include <fcntl.h>

#include "files/fd_io.h"

namespace zorvan {
namespace {

bool NameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }
bool Blank(char c) { return c == ' ' || c == '\t'; }
// What ends an unquoted word besides a blank and the line's end.
bool Operator(char c) { return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')'; }

struct Word {
  std::string raw;    // as written, quotes kept: "NAME=" is looked for here
  std::string value;  // quotes removed
  bool literal = true;
  size_t equals = std::string::npos;  // where the unquoted '=' of NAME= stands in `value`
};

// One word of a line from `at` on; false when a quote stays open at the line's end.
bool ReadWord(std::string_view line, size_t& at, Word& word) {
  bool quotedYet = false;
  while (at < line.size() && !Blank(line[at]) && !Operator(line[at])) {
    const char c = line[at];
    if (c == '\'') {
      const size_t close = line.find('\'', at + 1);
      if (close == std::string_view::npos) return false;
      word.value.append(line.substr(at + 1, close - at - 1));
      word.raw.append(line.substr(at, close - at + 1));
      at = close + 1;
      quotedYet = true;
    } else if (c == '"') {
      size_t i = at + 1;
      for (; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() &&
            (line[i + 1] == '$' || line[i + 1] == '`' || line[i + 1] == '"' || line[i + 1] == '\\')) {
          word.value += line[++i];
          continue;
        }
        if (line[i] == '$' || line[i] == '`') word.literal = false;
        word.value += line[i];
      }
      if (i >= line.size()) return false;
      word.raw.append(line.substr(at, i - at + 1));
      at = i + 1;
      quotedYet = true;
    } else if (c == '\\') {
      if (at + 1 >= line.size()) return false;  // a continued line: not a plain setting
      word.value += line[at + 1];
      word.raw.append(line.substr(at, 2));
      at += 2;
      quotedYet = true;
    } else if ((c == '$' && at + 1 < line.size() && (line[at + 1] == '(' || line[at + 1] == '{')) || c == '`') {
      // An expansion is part of the word, whatever it holds; its value is not known here.
      const char open = c == '`' ? '`' : line[at + 1];
      const char close = open == '(' ? ')' : open == '{' ? '}' : '`';
      size_t i = at + (c == '`' ? 1 : 2);
      for (int depth = 1; i < line.size(); ++i) {
        if (line[i] == close && --depth == 0) break;
        if (open != '`' && line[i] == open) ++depth;
      }
      if (i >= line.size()) return false;
      word.literal = false;
      word.value.append(line.substr(at, i - at + 1));
      word.raw.append(line.substr(at, i - at + 1));
      at = i + 1;
    } else {
      if (c == '$') word.literal = false;
      if (c == '=' && !quotedYet && word.equals == std::string::npos) word.equals = word.value.size();
      word.value += c;
      word.raw += c;
      ++at;
    }
  }
  return true;
}

bool IsAssignment(const Word& word) {
  if (word.equals == std::string::npos || word.equals == 0 || !NameStart(word.raw[0])) return false;
  for (size_t i = 0; i < word.equals; ++i) {
    if (!NameChar(word.raw[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<ShellAssignment> ShellAssignments(std::string_view text) {
  std::vector<ShellAssignment> found;
  int number = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    ++number;
    std::vector<ShellAssignment> command;  // the assignments of the simple command being read
    bool other = false;                    // a word that is no assignment: they go to that command
    bool first = true;
    auto endCommand = [&] {
      if (!other) found.insert(found.end(), command.begin(), command.end());
      command.clear();
      other = false;
      first = true;
    };
    size_t at = 0;
    while (true) {
      while (at < line.size() && Blank(line[at])) ++at;
      if (at >= line.size() || line[at] == '#') break;  // '#' starts a comment only at a word's start
      if (Operator(line[at])) {
        // ";" ends a command; anything else (a pipe, a redirection) is no plain setting.
        if (line[at] != ';') other = true;
        endCommand();
        ++at;
        continue;
      }
      Word word;
      if (!ReadWord(line, at, word)) return found;
      if (first && word.raw == "export") {
        first = false;
        continue;
      }
      first = false;
      if (!other && IsAssignment(word)) {
        ShellAssignment a;
        a.name = word.raw.substr(0, word.equals);
        a.value = word.value.substr(word.equals + 1);
        a.line = number;
        a.text = std::string(line.substr(0, !line.empty() && line.back() == '\r' ? line.size() - 1 : line.size()));
        a.literal = word.literal;
        command.push_back(a);
      } else {
        other = true;
      }
    }
    endCommand();
  }
  return found;
}

std::optional<ShellAssignment> LastShellAssignment(const std::string& path, const std::string& name) {
  io::Fd fd(io::OpenRegular(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.valid() || !io::ReadAll(fd.get(), text)) return std::nullopt;
  std::optional<ShellAssignment> last;
  for (ShellAssignment& a : ShellAssignments(text)) {
    if (a.name == name) last = std::move(a);
  }
  return last;
}

}  // namespace zorvan
