#include "files/hosts.h"

#include <fcntl.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "files/fd_io.h"
#include "files/safe_write.h"

namespace zorvan {
namespace {

bool ReadHosts(const std::string& path, std::string& text) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  return fd.valid() && io::ReadAll(fd.get(), text);
}

// The line end of the line that ends at `lf`: CR LF where a CR stands before it.
std::string_view EndingAt(const std::string& text, std::size_t lf) {
  return lf > 0 && text[lf - 1] == '\r' ? std::string_view("\r\n") : std::string_view("\n");
}

}  // namespace

void InsertHostEntry(const std::string& hostsPath, const std::string& address, const std::string& name) {
  std::string text;
  if (!ReadHosts(hostsPath, text)) return;
  const std::string entry = address + " " + name;

  // A line ends at LF (CR LF being an LF with a CR before it). The new line takes the ending of
  // the line above it, so a CR LF file stays CR LF throughout; with no ended line above, LF.
  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  std::string result;
  result.reserve(text.size() + entry.size() + 4);
  if (second != std::string::npos && second + 1 < text.size()) {
    const std::size_t at = second + 1;  // start of line 3
    result.append(text, 0, at);
    result += entry;
    result += EndingAt(text, second);
    result.append(text, at, std::string::npos);
  } else {
    // Fewer than three lines: the entry goes last, so the client still finds its server.
    const std::size_t lastEnd = text.rfind('\n');
    const std::string_view ending =
        lastEnd == std::string::npos ? std::string_view("\n") : EndingAt(text, lastEnd);
    result = text;
    if (!result.empty() && result.back() != '\n') result += ending;
    result += entry;
    result += ending;
  }
  RewriteFile(hostsPath, result);
}

void RemoveHostEntry(const std::string& hostsPath, const std::string& address, const std::string& name) {
  // " SERVER" alone would be no one's entry; touching it could only damage another line.
  if (address.empty()) return;
  std::string text;
  if (!ReadHosts(hostsPath, text)) return;
  const std::string entry = address + " " + name;
  const std::size_t size = text.size();
  const std::size_t len = entry.size();

  // Whole lines equal to the entry, found by a plain byte search and then checked at both ends.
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
  if (hits.empty()) return;  // nothing to change: the file is not rewritten at all

  std::string result;
  result.reserve(size - hits.size() * len);
  std::size_t copied = 0;
  for (const std::size_t at : hits) {
    result.append(text, copied, at - copied);
    copied = at + len;  // the line's ending stays
  }
  result.append(text, copied, std::string::npos);
  RewriteFile(hostsPath, result);
}

}  // namespace zorvan
