#include "files/hosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "files/fd_io.h"
#include "files/safe_write.h"

namespace zorvan {
namespace {

// 0, or the errno that kept the file from being read.
int ReadHosts(const std::string& path, std::string& text) {
  io::Fd fd(io::OpenRegular(path, O_RDONLY));
  if (!fd.valid() || !io::ReadAll(fd.get(), text)) return errno != 0 ? errno : EIO;
  return 0;
}

// The line end of the line that ends at `lf`: CR LF where a CR stands before it.
std::string_view EndingAt(const std::string& text, std::size_t lf) {
  return lf > 0 && text[lf - 1] == '\r' ? std::string_view("\r\n") : std::string_view("\n");
}

// Where the lines that are exactly `entry` start: a plain byte search, then checked at both ends
// (an LF or CR LF ending, or the end of the file).
std::vector<std::size_t> EntryLines(const std::string& text, const std::string& entry) {
  const std::size_t size = text.size();
  const std::size_t len = entry.size();
  std::vector<std::size_t> hits;
  const char* base = text.data();
  std::size_t from = 0;
  while (from + len <= size) {
    const void* found = ::memmem(base + from, size - from, entry.data(), len);
    if (found == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - base);
    const std::size_t after = at + len;
    const bool startsLine = at == 0 || text[at - 1] == '\n';
    const bool endsLine = after == size || text[after] == '\n' ||
                          (text[after] == '\r' && after + 1 < size && text[after + 1] == '\n');
    if (startsLine && endsLine) hits.push_back(at);
    from = at + 1;
  }
  return hits;
}

// Blanks between fields as the resolver sees them (a CR before the LF included).
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The blank-separated fields of `line` up to its first '#'.
std::vector<std::string_view> Fields(std::string_view line) {
  line = line.substr(0, line.find('#'));
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && Blank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !Blank(line[at])) ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

bool ValidAddress(const std::string& field) {
  in_addr v4 {};
  in6_addr v6 {};
  return ::inet_aton(field.c_str(), &v4) != 0 || ::inet_pton(AF_INET6, field.c_str(), &v6) == 1;
}

bool SameName(std::string_view field, const std::string& name) {
  return field.size() == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0;
}

// The pieces of `text` with `entry` as line 3 (or last, with fewer lines). A line ends at LF (CR
// LF being an LF with a CR before it). The new line takes the ending of the line above it, so a
// CR LF file stays CR LF throughout; with no ended line above, LF.
std::vector<std::string_view> WithEntry(const std::string& text, const std::string& entry) {
  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  const std::string_view all(text);
  if (second != std::string::npos && second + 1 < text.size()) {
    const std::size_t at = second + 1;  // start of line 3
    return {all.substr(0, at), entry, EndingAt(text, second), all.substr(at)};
  }
  // Fewer than three lines: the entry goes last, so the client still finds its server.
  const std::size_t lastEnd = text.rfind('\n');
  const std::string_view ending = lastEnd == std::string::npos ? std::string_view("\n") : EndingAt(text, lastEnd);
  const bool unended = !text.empty() && text.back() != '\n';
  return {all, unended ? ending : std::string_view(), entry, ending};
}

// `line` (without its line end) with `name` taken out, where it gives `name` an address other
// than `address`; none where it does not.
std::optional<HostLineMend> WithoutName(std::string_view line, int number, const std::string& address,
                                        const std::string& name) {
  const std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < 2) return std::nullopt;
  const std::string field(fields[0]);
  if (!ValidAddress(field) || SameAddress(field, address)) return std::nullopt;
  std::string after(line);
  std::size_t left = fields.size() - 1;
  // From the back, so the offsets of the fields before stay true.
  for (std::size_t i = fields.size() - 1; i >= 1; --i) {
    if (!SameName(fields[i], name)) continue;
    const std::size_t previousEnd = static_cast<std::size_t>(fields[i - 1].data() - line.data()) + fields[i - 1].size();
    const std::size_t end = static_cast<std::size_t>(fields[i].data() - line.data()) + fields[i].size();
    after.erase(previousEnd, end - previousEnd);
    --left;
  }
  if (left == fields.size() - 1) return std::nullopt;
  if (left == 0) after = "#" + std::string(line);
  return HostLineMend{HostLine{number, field, std::string(line)}, after};
}

}  // namespace

bool HasHostEntry(const std::string& hostsPath, const std::string& address, const std::string& name) {
  std::string text;
  return !address.empty() && ReadHosts(hostsPath, text) == 0 && !EntryLines(text, address + " " + name).empty();
}

std::optional<HostLine> FindHostLine(const std::string& hostsPath, const std::string& name) {
  std::string text;
  if (ReadHosts(hostsPath, text) != 0) return std::nullopt;
  const std::string_view all(text);
  int number = 0;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t lf = all.find('\n', start);
    std::string_view line = all.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? all.size() : lf + 1;
    ++number;
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 2) continue;
    const std::string address(fields[0]);
    if (!ValidAddress(address)) continue;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (fields[i].size() == name.size() && ::strncasecmp(fields[i].data(), name.data(), name.size()) == 0) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return HostLine{number, address, std::string(line)};
      }
    }
  }
  return std::nullopt;
}

bool SameAddress(const std::string& field, const std::string& address) {
  in_addr a {};
  in_addr b {};
  return ::inet_aton(field.c_str(), &a) != 0 && ::inet_aton(address.c_str(), &b) != 0 && a.s_addr == b.s_addr;
}

int InsertHostEntry(const std::string& hostsPath, const std::string& address, const std::string& name) {
  std::string text;
  if (const int err = ReadHosts(hostsPath, text)) return err;
  const std::string entry = address + " " + name;
  return RewriteFile(hostsPath, WithEntry(text, entry));
}

HostsPlan PlanHostEntry(const std::string& hostsPath, const std::string& address, const std::string& earlier,
                        const std::string& name) {
  HostsPlan plan;
  std::string text;
  if ((plan.error = ReadHosts(hostsPath, text)) != 0) return plan;
  const std::string entry = address + " " + name;
  const std::string earlierEntry = earlier.empty() || earlier == address ? std::string() : earlier + " " + name;
  // The new entry takes the earlier one's line, so a re-point adds no line.
  bool placed = !EntryLines(text, entry).empty();
  std::string out;
  out.reserve(text.size());
  const std::string_view all(text);
  int number = 0;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t lf = all.find('\n', start);
    const std::size_t next = lf == std::string_view::npos ? all.size() : lf + 1;
    std::size_t end = lf == std::string_view::npos ? all.size() : lf;
    if (lf != std::string_view::npos && end > start && all[end - 1] == '\r') --end;
    const std::string_view line = all.substr(start, end - start);
    const std::string_view ending = all.substr(end, next - end);
    ++number;
    start = next;
    if (!earlierEntry.empty() && line == earlierEntry) {
      if (!placed) out += entry;
      placed = true;
      out += ending;  // otherwise emptied, its line end kept
      continue;
    }
    if (std::optional<HostLineMend> mend = WithoutName(line, number, address, name)) {
      out += mend->after;
      plan.mends.push_back(std::move(*mend));
    } else {
      out += line;
    }
    out += ending;
  }
  if (EntryLines(out, entry).empty()) {
    std::string with;
    for (const std::string_view piece : WithEntry(out, entry)) with += piece;
    out = std::move(with);
  }
  plan.rewrite = out != text;
  if (plan.rewrite) plan.text = std::move(out);
  return plan;
}

int RemoveHostEntry(const std::string& hostsPath, const std::string& address, const std::string& name) {
  // " SERVER" alone would be no one's entry; touching it could only damage another line.
  if (address.empty()) {
    RemoveLeftoverTemporaries(hostsPath);
    return 0;
  }
  std::string text;
  if (const int err = ReadHosts(hostsPath, text)) return err;
  const std::string entry = address + " " + name;
  const std::size_t len = entry.size();
  const std::vector<std::size_t> hits = EntryLines(text, entry);
  if (hits.empty()) {  // nothing to change: the file is not rewritten at all
    RemoveLeftoverTemporaries(hostsPath);
    return 0;
  }

  // The old text in slices around each entry; the line's ending stays.
  const std::string_view all(text);
  std::vector<std::string_view> pieces;
  pieces.reserve(hits.size() + 1);
  std::size_t kept = 0;
  for (const std::size_t at : hits) {
    pieces.push_back(all.substr(kept, at - kept));
    kept = at + len;
  }
  pieces.push_back(all.substr(kept));
  return RewriteFile(hostsPath, pieces);
}

bool IsDottedQuad(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  const std::size_t size = text.size();
  while (parts < 4) {
    const std::size_t start = i;
    int value = 0;
    while (i < size && i - start < 3 && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    if (++parts < 4) {
      if (i >= size || text[i] != '.') return false;
      ++i;
    }
  }
  return i == size;
}

}  // namespace zorvan
