#include "files/epoptes_defaults.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "files/fd_io.h"

namespace zorvan {
namespace {

constexpr std::string_view kServer = "SERVER";
constexpr std::string_view kPort = "PORT";

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool NameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }
bool Separator(char c) { return c != 0 && std::strchr(";&|()<>", c) != nullptr; }

// The shell's state between two lines.
struct ShellState {
  std::string open;        // quotes, `, $( or ( and ${ not yet closed, innermost last
  bool continued = false;  // the line ended in a backslash, "&&", "||" or "|": the command goes on
  int depth = 0;           // compound commands open (if, case, for, while, until, {)
};

void Keyword(const std::string& word, int& depth) {
  if (word == "if" || word == "case" || word == "for" || word == "while" || word == "until" || word == "{") ++depth;
  if ((word == "fi" || word == "esac" || word == "done" || word == "}") && depth > 0) --depth;
}

// Reads one line (without its line end) on from `state`; returns where its code ends: at a
// comment's "#", or at the line's end.
std::size_t Scan(std::string_view line, ShellState& state) {
  state.continued = false;
  std::size_t codeEnd = line.size();
  std::string word;  // a word at the top level, for the keywords
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const char top = state.open.empty() ? 0 : state.open.back();
    if (top == '\'') {
      if (c == '\'') state.open.pop_back();
      continue;
    }
    if (c == '\\') {
      if (i + 1 == line.size()) state.continued = true;
      ++i;
      if (top == 0) word += '\\';
      continue;
    }
    const bool expansion = c == '$' && i + 1 < line.size() && (line[i + 1] == '(' || line[i + 1] == '{');
    if (top == '"') {
      if (c == '"') {
        state.open.pop_back();
      } else if (c == '`') {
        state.open += '`';
      } else if (expansion) {
        state.open += line[++i];
      }
      continue;
    }
    if (c == '#' && (i == 0 || Blank(line[i - 1]) || Separator(line[i - 1]))) {
      codeEnd = i;
      break;
    }
    if (top == 0 && (Blank(c) || Separator(c))) {
      Keyword(word, state.depth);
      word.clear();
    } else if (top == 0) {
      word += c;
    }
    if (c == '\'' || c == '"') {
      state.open += c;
    } else if (c == '`') {
      if (top == '`') {
        state.open.pop_back();
      } else {
        state.open += '`';
      }
    } else if (expansion) {
      state.open += line[++i];
    } else if (c == '(') {  // a subshell (or a case pattern's) too: what is inside is not the top level
      state.open += '(';
    } else if ((c == ')' && top == '(') || (c == '}' && top == '{')) {
      state.open.pop_back();
    }
  }
  Keyword(word, state.depth);
  std::string_view code = line.substr(0, codeEnd);
  while (!code.empty() && Blank(code.back())) code.remove_suffix(1);
  if (state.open.empty() && !code.empty() && (code.back() == '|' || (code.size() >= 2 && code.substr(code.size() - 2) == "&&"))) {
    state.continued = true;
  }
  return codeEnd;
}

// From the "$" or "`" at `i` to just after the expansion it starts; npos where it does not end on
// the line.
std::size_t SkipExpansion(std::string_view code, std::size_t i) {
  if (code[i] == '`') {
    for (std::size_t j = i + 1; j < code.size(); ++j) {
      if (code[j] == '\\') {
        ++j;
      } else if (code[j] == '`') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }
  if (i + 1 < code.size() && (code[i + 1] == '(' || code[i + 1] == '{')) {
    const char opening = code[i + 1], closing = opening == '(' ? ')' : '}';
    int depth = 0;
    for (std::size_t j = i + 1; j < code.size(); ++j) {
      if (code[j] == '\\') {
        ++j;
      } else if (code[j] == '\'') {
        j = code.find('\'', j + 1);
        if (j == std::string_view::npos) return j;
      } else if (code[j] == opening) {
        ++depth;
      } else if (code[j] == closing && --depth == 0) {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t j = i + 1;
  while (j < code.size() && NameChar(code[j])) ++j;
  return j == i + 1 && j < code.size() ? j + 1 : j;  // "$?", "$1" and the like
}

// What the file's plain assignments have set so far: a name missing, or none, is unknown (it
// comes from the client's environment, or from a line that is not plain).
using Values = std::map<std::string, std::optional<std::string>, std::less<>>;

struct Value {
  std::string text;  // the value where known; else as written, for the messages
  bool known = true;
};

void Look(const Values& values, std::string_view name, Value& out) {
  const auto found = values.find(name);
  if (found != values.end() && found->second) {
    out.text += *found->second;
  } else {
    out.known = false;
  }
}

// The expansion at the "$" or "`" at `i`, added to `out`; returns where it ends, npos where it
// does not end on the line. Only $NAME and ${NAME} of names the file set plainly are known.
std::size_t Expansion(std::string_view code, std::size_t i, const Values& values, Value& out) {
  const char next = i + 1 < code.size() ? code[i + 1] : 0;
  if (code[i] == '`' || next == '{' || next == '(') {
    const std::size_t end = SkipExpansion(code, i);
    if (end == std::string_view::npos) return end;
    const std::string_view inner = code.substr(i + 2, end - i - 3);
    bool name = code[i] == '$' && next == '{' && !inner.empty() && NameStart(inner[0]);
    for (const char c : inner) name = name && NameChar(c);
    if (name) {
      Look(values, inner, out);
    } else {
      out.known = false;
      out.text += code.substr(i, end - i);
    }
    return end;
  }
  if (NameStart(next)) {
    std::size_t j = i + 1;
    while (j < code.size() && NameChar(code[j])) ++j;
    Look(values, code.substr(i + 1, j - i - 1), out);
    return j;
  }
  if (next != 0 && std::strchr("0123456789?$#@*!-", next) != nullptr) {
    out.known = false;
    out.text += code.substr(i, 2);
    return i + 2;
  }
  out.text += '$';
  return i + 1;
}

// The value of an assignment from `i` (just after its "=") to a blank or a separator, as sh
// assigns it (no field splitting, no pathname expansion); returns where it ends, npos where it
// cannot be read.
std::size_t AssignedValue(std::string_view code, std::size_t i, const Values& values, Value& out) {
  const std::size_t start = i;
  while (i < code.size() && !Blank(code[i]) && !Separator(code[i])) {
    const char c = code[i];
    if (c == '\'') {
      const std::size_t close = code.find('\'', i + 1);
      if (close == std::string_view::npos) return close;
      out.text += code.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '"') {
      for (++i; i < code.size() && code[i] != '"';) {
        if (code[i] == '\\' && i + 1 < code.size()) {
          if (std::strchr("$`\"\\", code[i + 1]) == nullptr) out.text += '\\';
          out.text += code[i + 1];
          i += 2;
        } else if (code[i] == '$' || code[i] == '`') {
          i = Expansion(code, i, values, out);
          if (i == std::string_view::npos) return i;
        } else {
          out.text += code[i++];
        }
      }
      if (i >= code.size()) return std::string_view::npos;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= code.size()) return std::string_view::npos;
      out.text += code[i + 1];
      i += 2;
    } else if (c == '$' || c == '`') {
      i = Expansion(code, i, values, out);
      if (i == std::string_view::npos) return i;
    } else {
      // A leading tilde is the home folder of someone.
      if (c == '~' && i == start) out.known = false;
      out.text += c;
      ++i;
    }
  }
  return i;
}

struct Assignment {
  std::string name;
  Value value;
};

// A plain line: its commands (";" between them), each only assignments ("export" before them
// allowed, and bare names after it), with what they leave set; none where the code is anything
// else.
struct Plain {
  std::vector<std::vector<Assignment>> commands;
  Values values;
};

std::optional<Plain> PlainLine(std::string_view code, Values values) {
  Plain plain;
  plain.commands.emplace_back();
  int words = 0;
  bool exported = false;
  for (std::size_t i = 0;;) {
    while (i < code.size() && Blank(code[i])) ++i;
    if (i == code.size()) break;
    if (code[i] == ';') {
      if (words == 0) return std::nullopt;  // sh refuses an empty command
      plain.commands.emplace_back();
      words = 0;
      exported = false;
      ++i;
      continue;
    }
    if (Separator(code[i])) return std::nullopt;
    const std::size_t start = i;
    while (i < code.size() && NameChar(code[i])) ++i;
    const std::string_view name = code.substr(start, i - start);
    if (name.empty() || !NameStart(name[0])) return std::nullopt;
    if (i == code.size() || Blank(code[i]) || code[i] == ';') {
      if (words++ == 0 && name == "export") {
        exported = true;
        continue;
      }
      if (exported) continue;  // "export NAME": the value stays
      return std::nullopt;
    }
    if (code[i] != '=') return std::nullopt;
    Assignment a;
    a.name = std::string(name);
    i = AssignedValue(code, i + 1, values, a.value);
    if (i == std::string_view::npos) return std::nullopt;
    // Assigned in order: the next word sees this one.
    values[a.name] = a.value.known ? std::optional<std::string>(a.value.text) : std::nullopt;
    plain.commands.back().push_back(std::move(a));
    ++words;
  }
  if (plain.commands.size() > 1 && words == 0) plain.commands.pop_back();  // "NAME=value;"
  plain.values = std::move(values);
  return plain;
}

bool Default(std::string_view name, const Value& value) {
  if (!value.known) return false;
  if (name == kServer) return ::strcasecmp(value.text.c_str(), epoptes::kDefaultServerName) == 0;
  return value.text == std::to_string(epoptes::kServerPort);
}

// The names `text` sets or may set: every name but those read ("$SERVER", "${SERVER}").
std::vector<std::string_view> Named(std::string_view text) {
  std::vector<std::string_view> names;
  for (std::size_t at = 0; at < text.size();) {
    if (!NameStart(text[at]) || (at > 0 && NameChar(text[at - 1]))) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && NameChar(text[end])) ++end;
    const bool read = (at > 0 && text[at - 1] == '$') ||
                      (at > 1 && text.substr(at - 2, 2) == "${" && end < text.size() && text[end] == '}');
    if (!read) names.push_back(text.substr(at, end - at));
    at = end;
  }
  return names;
}

}  // namespace

ClientSettings ReadClientSettings(std::string_view text) {
  ClientSettings settings;
  settings.server.value = epoptes::kDefaultServerName;
  settings.port.value = std::to_string(epoptes::kServerPort);
  Values values{{std::string(kServer), settings.server.value}, {std::string(kPort), settings.port.value}};
  ShellState state;
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    const std::string_view line = text.substr(start, end - start);
    const SettingLine here{++number, start, std::string(line)};
    start = lf == std::string_view::npos ? text.size() : lf + 1;

    const bool startsClean = state.open.empty() && !state.continued && state.depth == 0;
    const std::size_t codeEnd = Scan(line, state);
    const bool endsClean = state.open.empty() && !state.continued && state.depth == 0;
    const std::string_view code = startsClean ? line.substr(0, codeEnd) : line;
    std::optional<Plain> plain;
    if (startsClean && endsClean) plain = PlainLine(code, values);
    if (plain) {
      values = std::move(plain->values);
      bool pointing = false;
      for (const std::vector<Assignment>& command : plain->commands) {
        for (const Assignment& a : command) {
          Setting* setting = a.name == kServer ? &settings.server : a.name == kPort ? &settings.port : nullptr;
          if (!setting) continue;
          *setting = Setting{a.value.text, a.value.known, here};
          pointing = pointing || !Default(a.name, a.value);
        }
      }
      // Beside another command, the line cannot be commented out alone.
      if (pointing && plain->commands.size() == 1) {
        settings.pointing.push_back(here);
      } else if (pointing && !settings.unclear) {
        settings.unclear = here;
      }
      continue;
    }
    for (const std::string_view name : Named(code)) {
      if ((name == kServer || name == kPort) && !settings.unclear) settings.unclear = here;
      const auto found = values.find(name);
      if (found != values.end()) found->second.reset();
    }
  }
  return settings;
}

SettingsFile ReadSettingsFile(const std::string& path) {
  SettingsFile file;
  if (std::optional<std::string> text = io::ReadWholeFile(path)) {
    file.text = std::move(*text);
  } else if (errno != ENOENT && errno != EISDIR && errno != EINVAL) {
    file.error = errno;
    return file;
  }
  file.settings = ReadClientSettings(file.text);
  return file;
}

std::string CommentedOut(std::string_view text, const std::vector<SettingLine>& lines) {
  std::string out;
  out.reserve(text.size() + lines.size());
  std::size_t kept = 0;
  for (const SettingLine& line : lines) {
    out += text.substr(kept, line.offset - kept);
    out += '#';
    kept = line.offset;
  }
  out += text.substr(kept);
  return out;
}

std::string UnclearSetting(const std::string& path, const SettingLine& line) {
  return "Строка " + std::to_string(line.number) + " файла " + path + " («" + line.line +
         "») задаёт SERVER или PORT так, что её нельзя безопасно закомментировать. Исправьте файл вручную, чтобы "
         "epoptes-client подключался к SERVER, порт " + std::to_string(epoptes::kServerPort) + ".";
}

std::optional<unsigned> PortNumber(std::string_view text) {
  const std::string digits(text);
  char* end = nullptr;
  const unsigned long port = std::strtoul(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || port == 0 || port > 65535) return std::nullopt;
  return static_cast<unsigned>(port);
}

}  // namespace zorvan
