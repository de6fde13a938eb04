#include "files/client_settings.h"

#include <strings.h>

#include <cstring>

namespace zorvan {
namespace {

// What epoptes-client sets before it sources the file.
constexpr std::string_view kServer = "SERVER";
constexpr std::string_view kPort = "PORT";
constexpr const char* kDefaultServer = "server";  // /etc/hosts and DNS match it in any case
constexpr std::string_view kDefaultPort = "789";

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool NameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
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

struct Assignment {
  std::string_view name;
  bool literal = true;  // no expansion: `value` is what the shell assigns
  std::string value;
};

// The assignments of a plain line ("export" before them allowed, and bare names after it); none
// where the code is anything else.
std::optional<std::vector<Assignment>> Plain(std::string_view code) {
  std::vector<Assignment> assignments;
  bool exported = false;
  std::size_t i = 0;
  for (bool first = true;; first = false) {
    while (i < code.size() && Blank(code[i])) ++i;
    if (i == code.size()) break;
    const std::size_t start = i;
    while (i < code.size() && NameChar(code[i])) ++i;
    const std::string_view name = code.substr(start, i - start);
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return std::nullopt;
    if (i == code.size() || Blank(code[i])) {
      if (first && name == "export") {
        exported = true;
        continue;
      }
      if (exported) continue;  // "export NAME": the value stays
      return std::nullopt;
    }
    if (code[i] != '=') return std::nullopt;
    Assignment a;
    a.name = name;
    for (++i; i < code.size() && !Blank(code[i]);) {
      const char c = code[i];
      if (c == '\'') {
        const std::size_t close = code.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        a.value += code.substr(i + 1, close - i - 1);
        i = close + 1;
      } else if (c == '"') {
        for (++i; i < code.size() && code[i] != '"';) {
          if (code[i] == '\\') {
            a.literal = false;
            i += 2;
          } else if (code[i] == '$' || code[i] == '`') {
            a.literal = false;
            i = SkipExpansion(code, i);
            if (i == std::string_view::npos) return std::nullopt;
          } else {
            a.value += code[i++];
          }
        }
        if (i >= code.size()) return std::nullopt;
        ++i;
      } else if (c == '$' || c == '`') {
        a.literal = false;
        i = SkipExpansion(code, i);
        if (i == std::string_view::npos) return std::nullopt;
      } else if (c == '\\') {
        a.literal = false;
        i += 2;
      } else if (Separator(c)) {
        return std::nullopt;
      } else {
        a.value += c;
        ++i;
      }
    }
    if (i > code.size()) return std::nullopt;
    assignments.push_back(std::move(a));
  }
  return assignments;
}

bool Default(const Assignment& a) {
  if (!a.literal) return false;
  if (a.name == kServer) return ::strcasecmp(a.value.c_str(), kDefaultServer) == 0;
  return a.value == kDefaultPort;
}

// Whether `text` names SERVER or PORT other than to read its value ("$SERVER", "${SERVER}").
bool Names(std::string_view text) {
  for (const std::string_view name : {kServer, kPort}) {
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      if ((at > 0 && NameChar(text[at - 1])) || (end < text.size() && NameChar(text[end]))) continue;
      if (at > 0 && text[at - 1] == '$') continue;
      if (at > 1 && text.substr(at - 2, 2) == "${" && end < text.size() && text[end] == '}') continue;
      return true;
    }
  }
  return false;
}

}  // namespace

ClientSettings ReadClientSettings(std::string_view text) {
  ClientSettings settings;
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
    std::optional<std::vector<Assignment>> plain;
    if (startsClean && endsClean) plain = Plain(code);
    if (plain) {
      for (const Assignment& a : *plain) {
        if ((a.name == kServer || a.name == kPort) && !Default(a)) {
          settings.pointing.push_back(here);
          break;
        }
      }
    } else if (!settings.unclear && Names(code)) {
      settings.unclear = here;
    }
  }
  return settings;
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

}  // namespace zorvan
