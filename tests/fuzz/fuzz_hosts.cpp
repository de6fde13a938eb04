// libFuzzer target: the host edits on any hosts file, through real files on a tmpfs. The first
// byte picks the address (one of a few, or the second line of the input) and the edit; the result
// is compared with a model that works on a list of lines: insert puts the entry as line 3 (last
// with fewer lines, taking the line end of the line above it), removal empties every line that is
// exactly the entry. No temporary file may stay beside the file. The address rule is compared
// with the C library's strict reading of dotted IPv4 (inet_pton rejects leading zeros).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/hosts.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    // run.sh gives a folder on a tmpfs and removes it afterwards.
    const char* given = std::getenv("ZORVAN_FUZZ_DIR");
    std::string folder = std::string(given ? given : "/dev/shm") + "/zorvan-fuzz-XXXXXX";
    if (::mkdtemp(&folder[0]) == nullptr) std::abort();
    return folder;
  }();
  return folder;
}

// Lines with their line ends; an unended last line is a line too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string Ending(const std::string& line) {
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return "\r\n";
  return line.size() >= 1 && line.back() == '\n' ? "\n" : "";
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l;
  return text;
}

std::string ModelInsert(const std::string& text, const std::string& entry) {
  std::vector<std::string> lines = Lines(text);
  if (lines.size() >= 3) {
    lines.insert(lines.begin() + 2, entry + Ending(lines[1]));
    return Join(lines);
  }
  std::string end = "\n";
  for (const std::string& l : lines) {
    if (!Ending(l).empty()) end = Ending(l);
  }
  if (!lines.empty() && Ending(lines.back()).empty()) lines.back() += end;
  lines.push_back(entry + end);
  return Join(lines);
}

std::string ModelRemove(const std::string& text, const std::string& address, const std::string& entry) {
  if (address.empty()) return text;
  std::vector<std::string> lines = Lines(text);
  for (std::string& l : lines) {
    const std::string end = Ending(l);
    if (l.compare(0, l.size() - end.size(), entry) == 0 && l.size() - end.size() == entry.size()) l = end;
  }
  return Join(lines);
}

std::string Read(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY);
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

int EntriesIn(const std::string& folder) {
  int count = 0;
  DIR* dir = ::opendir(folder.c_str());
  while (const dirent* e = ::readdir(dir)) count += e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.');
  ::closedir(dir);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const char* const kAddresses[] = {"10.0.0.5", "192.168.1.10", "", "10.0.0.*"};
  std::string address;
  if ((pick & 4) != 0) {
    // The input's first line is the address, the rest the file.
    const std::size_t lf = text.find('\n');
    address = text.substr(0, lf);
    text = lf == std::string::npos ? "" : text.substr(lf + 1);
  } else {
    address = kAddresses[(pick >> 3) & 3];
  }

  const bool strict = address.find('\0') == std::string::npos;
  in_addr parsed{};
  if (strict && zorvan::IsDottedQuad(address) != (::inet_pton(AF_INET, address.c_str(), &parsed) == 1)) std::abort();
  if (!strict && zorvan::IsDottedQuad(address)) std::abort();

  const std::string path = Folder() + "/hosts";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);

  const std::string entry = address + " SERVER";
  std::string expected;
  if ((pick & 1) == 0) {
    if (zorvan::InsertHostEntry(path, address, "SERVER") != 0) std::abort();
    expected = ModelInsert(text, entry);
  } else {
    if (zorvan::RemoveHostEntry(path, address, "SERVER") != 0) std::abort();
    expected = ModelRemove(text, address, entry);
  }
  if (Read(path) != expected) std::abort();
  if (EntriesIn(Folder()) != 1) std::abort();
  return 0;
}
