// libFuzzer target: what install-client mends on the way, on any input. The first byte picks the
// file. /etc/hosts (a real file on a tmpfs): the plan points SERVER at the address alone, so the
// resolver's line for SERVER then has that address, planning again changes nothing, and the
// file is never written by planning. /etc/default/epoptes-client: every line found pointing
// elsewhere is a line of the text at its offset; once commented out none points elsewhere and the
// line that cannot be judged is the same one.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "files/epoptes_defaults.h"
#include "files/hosts.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    const char* given = std::getenv("ZORVAN_FUZZ_DIR");
    std::string folder = std::string(given ? given : "/dev/shm") + "/zorvan-fuzz-XXXXXX";
    if (::mkdtemp(&folder[0]) == nullptr) std::abort();
    return folder;
  }();
  return folder;
}

void Write(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

void Hosts(const std::string& text, const std::string& earlier) {
  const std::string path = Folder() + "/hosts";
  Write(path, text);
  const zorvan::HostsPlan plan = zorvan::PlanHostEntry(path, "192.0.2.1", earlier, "SERVER");
  if (plan.error != 0 || plan.rewrite != !plan.text.empty() || (!plan.mends.empty() && !plan.rewrite)) std::abort();
  if (!plan.rewrite) return;
  Write(path, plan.text);
  const std::optional<zorvan::HostLine> first = zorvan::FindHostLine(path, "SERVER");
  if (!first || !zorvan::SameAddress(first->address, "192.0.2.1")) std::abort();
  if (zorvan::PlanHostEntry(path, "192.0.2.1", "192.0.2.1", "SERVER").rewrite) std::abort();
}

void Settings(const std::string& text) {
  const zorvan::ClientSettings settings = zorvan::ReadClientSettings(text);
  std::size_t after = 0;
  for (const zorvan::SettingLine& line : settings.pointing) {
    if (line.offset < after || text.compare(line.offset, line.line.size(), line.line) != 0) std::abort();
    after = line.offset + line.line.size();
  }
  const zorvan::ClientSettings mended = zorvan::ReadClientSettings(zorvan::CommentedOut(text, settings.pointing));
  if (!mended.pointing.empty()) std::abort();
  if (mended.unclear.has_value() != settings.unclear.has_value()) std::abort();
  if (mended.unclear && mended.unclear->number != settings.unclear->number) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const char* const kEarlier[] = {"", "192.0.2.1", "192.0.2.9", "10.0.0.5"};
  if ((data[0] & 1) == 0) {
    Hosts(text, kEarlier[(data[0] >> 1) & 3]);
  } else {
    Settings(text);
  }
  return 0;
}
