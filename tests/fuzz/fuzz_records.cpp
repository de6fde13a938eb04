// libFuzzer target: the two record readers on any bytes, through a real file. The account list
// is checked against a second, simpler reading (CR LF and CR made LF, then split at LF), and the
// address against the text up to the first line end; no name or address holds a line end.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/records.h"

namespace {

std::string RecordPath() {
  static const std::string path = [] {
    // run.sh gives a folder on a tmpfs and removes it afterwards.
    const char* given = std::getenv("ZORVAN_FUZZ_DIR");
    std::string folder = std::string(given ? given : "/dev/shm") + "/zorvan-fuzz-XXXXXX";
    if (::mkdtemp(&folder[0]) == nullptr) std::abort();
    return folder + "/record";
  }();
  return path;
}

std::vector<std::string> SimpleReading(const std::string& text) {
  std::string lf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      lf += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lf += text[i];
    }
  }
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < lf.size()) {
    const std::size_t end = lf.find('\n', start);
    names.push_back(lf.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = RecordPath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);

  const std::vector<std::string> names = zorvan::ReadAccounts(path);
  if (names != SimpleReading(text)) std::abort();
  for (const std::string& name : names) {
    if (name.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  const std::string address = zorvan::ReadAddress(path);
  if (address.find_first_of("\r\n") != std::string::npos || text.compare(0, address.size(), address) != 0) std::abort();
  if (address.size() < text.size() && text[address.size()] != '\r' && text[address.size()] != '\n') std::abort();
  return 0;
}
