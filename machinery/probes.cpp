// The probes. Edit2Change asks ClientInstalled on every keystroke, so the dpkg status file is read
// once per call, only after the path test passed, and scanned for the package's paragraphs with
// memmem instead of being parsed; the journal costs one folder read while it is empty.
#include "machinery/probes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "files/fd_io.h"
#include "files/paths.h"
#include "machinery/epoptes.h"
#include "machinery/run.h"

namespace zorvan {
namespace {

// The whole file, or nothing when it cannot be read: probes never fail.
std::optional<std::string> ReadFile(const std::string& path) {
  io::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.valid() || !io::ReadAll(fd.get(), text)) return std::nullopt;
  return text;
}

// The third word of "Status: want flag status", or empty.
std::string_view ThirdWord(std::string_view status) {
  size_t start = 0;
  for (int word = 0; word < 2; ++word) {
    const size_t blank = status.find(' ', start);
    if (blank == std::string_view::npos) return {};
    start = blank + 1;
  }
  return status.substr(start, status.find(' ', start) - start);
}

// triggers-awaited and triggers-pending count as installed: the package itself is configured,
// only triggers of other packages are outstanding.
PackageState StateOf(std::string_view status) {
  const std::string_view third = ThirdWord(status);
  if (third == "installed" || third == "triggers-awaited" || third == "triggers-pending") {
    return PackageState::Installed;
  }
  if (third == "unpacked" || third == "half-installed" || third == "half-configured") {
    return PackageState::Broken;
  }
  return PackageState::Unknown;  // not-installed, config-files: the path alone decides
}

// The value of `field` ("Status: ") in the paragraph [begin, end) of `text`, or empty.
std::string_view FieldOf(std::string_view text, size_t begin, size_t end, std::string_view field) {
  std::string_view paragraph = text.substr(begin, end - begin);
  size_t at = std::string_view::npos;
  if (paragraph.substr(0, field.size()) == field) {
    at = 0;
  } else {
    for (size_t found = paragraph.find(field); found != std::string_view::npos; found = paragraph.find(field, found + 1)) {
      if (paragraph[found - 1] == '\n') {
        at = found;
        break;
      }
    }
  }
  if (at == std::string_view::npos) return {};
  const size_t valueBegin = at + field.size();
  size_t valueEnd = paragraph.find('\n', valueBegin);
  if (valueEnd == std::string_view::npos) valueEnd = paragraph.size();
  return paragraph.substr(valueBegin, valueEnd - valueBegin);
}

constexpr std::string_view kStatus = "Status: ";
constexpr std::string_view kArchitecture = "Architecture: ";

// One instance of a package (multiarch instances have a paragraph each) and its state.
struct Instance {
  std::string architecture;
  PackageState state;
  std::string word;
};

void Record(std::vector<Instance>& instances, std::string_view architecture, std::string_view status) {
  for (Instance& instance : instances) {
    if (instance.architecture == architecture) {
      instance.state = StateOf(status);
      instance.word = std::string(ThirdWord(status));
      return;
    }
  }
  instances.push_back({std::string(architecture), StateOf(status), std::string(ThirdWord(status))});
}

// Every paragraph of `package` in `text`, in order, each recorded over what came before.
void ReadParagraphs(std::string_view text, const std::string& package, std::vector<Instance>& instances) {
  // "\nPackage: epoptes\n" with both line ends, so epoptes-client is not taken for epoptes.
  const std::string needle = "\nPackage: " + package + "\n";
  auto judge = [&](size_t lineStart) {
    const size_t before = lineStart == 0 ? std::string_view::npos : text.rfind("\n\n", lineStart - 1);
    const size_t begin = before == std::string_view::npos ? 0 : before + 2;
    size_t end = text.find("\n\n", lineStart);
    if (end == std::string_view::npos) end = text.size();
    Record(instances, FieldOf(text, begin, end, kArchitecture), FieldOf(text, begin, end, kStatus));
    return end;
  };
  size_t from = 0;
  // The first paragraph has no line end before its first field.
  if (text.compare(0, needle.size() - 1, std::string_view(needle).substr(1)) == 0) from = judge(0);
  const char* data = text.data();
  while (from < text.size()) {
    const void* hit = memmem(data + from, text.size() - from, needle.data(), needle.size());
    if (hit == nullptr) break;
    from = judge(static_cast<size_t>(static_cast<const char*>(hit) - data) + 1);
  }
}

// dpkg's journal beside the status file: the folder updates/ of the same database folder.
std::string JournalOf(const std::string& statusPath) {
  const size_t slash = statusPath.rfind('/');
  return (slash == std::string::npos ? std::string() : statusPath.substr(0, slash + 1)) + "updates";
}

// The journal's entries in the order dpkg applies them: names of digits only, by their number
// (dpkg's own temporary files, tmp.*, are not entries).
std::vector<std::string> JournalEntries(const std::string& journal) {
  std::vector<std::pair<unsigned long, std::string>> numbered;
  if (DIR* dir = opendir(journal.c_str())) {
    while (const struct dirent* entry = readdir(dir)) {
      const char* name = entry->d_name;
      if (*name == '\0' || strspn(name, "0123456789") != strlen(name)) continue;
      numbered.emplace_back(std::strtoul(name, nullptr, 10), name);
    }
    closedir(dir);
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> paths;
  for (const auto& entry : numbered) paths.push_back(journal + "/" + entry.second);
  return paths;
}

bool Unfinished(std::string_view status) {
  const PackageState state = StateOf(status);
  if (state == PackageState::Broken) return true;
  const size_t blank = status.rfind(' ');
  const std::string_view third = blank == std::string_view::npos ? status : status.substr(blank + 1);
  return third == "triggers-awaited" || third == "triggers-pending";
}

bool ProofDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ProofEntry(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}


// The instance that tells the package's state: any broken one makes the package broken, else
// an installed one, else the last one the database holds.
std::optional<Instance> Telling(const std::string& statusPath, const std::string& package) {
  std::vector<Instance> instances;
  if (const std::optional<std::string> file = ReadFile(statusPath)) ReadParagraphs(*file, package, instances);
  // The journal holds dpkg's newest changes until it folds them into the status file; each entry
  // replaces the instance it names, so a package the journal left unpacked is not installed.
  for (const std::string& entry : JournalEntries(JournalOf(statusPath))) {
    if (const std::optional<std::string> file = ReadFile(entry)) ReadParagraphs(*file, package, instances);
  }
  std::optional<Instance> telling;
  for (const Instance& instance : instances) {
    if (instance.state == PackageState::Broken) return instance;
    if (!telling || telling->state != PackageState::Installed) telling = instance;
  }
  return telling;
}

}  // namespace

PackageState DpkgPackageState(const std::string& statusPath, const std::string& package) {
  const std::optional<Instance> telling = Telling(statusPath, package);
  return telling ? telling->state : PackageState::Unknown;
}

std::string DpkgStatusWord(const std::string& statusPath, const std::string& package) {
  const std::optional<Instance> telling = Telling(statusPath, package);
  return telling ? telling->word : std::string();
}

bool AptAutoInstalled(const std::string& extendedStatesPath, const std::string& package) {
  const std::optional<std::string> file = ReadFile(extendedStatesPath);
  if (!file) return false;
  const std::string_view text = *file;
  const std::string needle = "Package: " + package + "\n";
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    size_t end = text.find("\n\n", at);
    if (end == std::string_view::npos) end = text.size();
    if (FieldOf(text, at, end, "Auto-Installed: ") == "1") return true;
  }
  return false;
}


bool DpkgUnfinished(const std::string& statusPath) {
  if (!JournalEntries(JournalOf(statusPath)).empty()) return true;
  const std::optional<std::string> file = ReadFile(statusPath);
  if (!file) return false;
  const std::string_view text = *file;
  if (text.compare(0, kStatus.size(), kStatus) == 0 && Unfinished(FieldOf(text, 0, text.size(), kStatus))) return true;
  for (size_t at = text.find("\nStatus: "); at != std::string_view::npos; at = text.find("\nStatus: ", at + 1)) {
    const size_t begin = at + 1 + kStatus.size();
    const size_t end = text.find('\n', begin);
    if (Unfinished(text.substr(begin, (end == std::string_view::npos ? text.size() : end) - begin))) return true;
  }
  return false;
}

bool ServerInstalledAt(const std::string& proofPath, const std::string& statusPath) {
  return ProofEntry(proofPath) &&
         DpkgPackageState(statusPath, epoptes::kServerPackage) != PackageState::Broken;
}

bool ClientPackageInstalledAt(const std::string& proofPath, const std::string& statusPath) {
  return ProofDirectory(proofPath) &&
         DpkgPackageState(statusPath, epoptes::kClientPackage) != PackageState::Broken;
}

bool CertificateFetchedAt(const std::string& certificatePath) {
  struct stat st {};
  return stat(certificatePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool ClientInstalledAt(const std::string& proofPath, const std::string& statusPath,
                       const std::string& certificatePath) {
  // The cheap stat first: Edit2Change asks on every keystroke.
  return CertificateFetchedAt(certificatePath) && ClientPackageInstalledAt(proofPath, statusPath);
}

bool AstraLinuxAt(const std::string& markerPath) {
  struct stat st {};
  return stat(markerPath.c_str(), &st) == 0;
}

bool AstraLinux() { return AstraLinuxAt(paths::kAstraVersion); }

bool SystemdRuns() {
  struct stat st {};
  return lstat(paths::kSystemdRuntime, &st) == 0 && S_ISDIR(st.st_mode);
}

PartPlaces SystemPartPlaces() {
  return {epoptes::kServerProof, epoptes::kClientProof, paths::kDpkgStatus, paths::kAptExtendedStates};
}

namespace {

// The package where dpkg holds it installed or half installed.
void AddPackage(std::vector<Left>& left, const std::string& statusPath, const std::string& package) {
  const std::optional<Instance> telling = Telling(statusPath, package);
  if (telling && telling->state != PackageState::Unknown) left.push_back({package, telling->word});
}

// The part's package and its proof path (only where its package is not listed already).
std::vector<Left> PartLeft(const std::string& proof, const std::string& statusPath, const std::string& package) {
  std::vector<Left> left;
  AddPackage(left, statusPath, package);
  if (left.empty() && ProofEntry(proof)) left.push_back({"", proof});
  return left;
}

}  // namespace

bool ServerPartEvident(const PartPlaces& places) {
  if (ProofEntry(places.serverProof)) return true;
  const std::string word = DpkgStatusWord(places.dpkgStatus, epoptes::kServerPackage);
  return !word.empty() && word != "not-installed";
}

bool DpkgTriggersUnfinished(const std::string& statusPath) {
  std::vector<std::string> files = JournalEntries(JournalOf(statusPath));
  files.insert(files.begin(), statusPath);
  for (const std::string& path : files) {
    const std::optional<std::string> file = ReadFile(path);
    if (!file) continue;
    const std::string_view text = *file;
    for (size_t begin = 0; begin < text.size();) {
      size_t end = text.find("\n\n", begin);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view word = ThirdWord(FieldOf(text, begin, end, kStatus));
      if (word == "triggers-pending" || word == "triggers-awaited") {
        // The newest word of that package, the journal read over the status file.
        const std::string newest = DpkgStatusWord(statusPath, std::string(FieldOf(text, begin, end, "Package: ")));
        if (newest == "triggers-pending" || newest == "triggers-awaited") return true;
      }
      begin = end + 2;
    }
  }
  return false;
}

bool ClientPartEvident(bool recorded, const PartPlaces& places) {
  if (recorded || ProofEntry(places.clientProof)) return true;
  const std::string word = DpkgStatusWord(places.dpkgStatus, epoptes::kClientPackage);
  return !word.empty() && word != "not-installed";
}

bool NeededByAnother(const std::string& statusPath, const std::string& package) {
  const std::optional<std::string> file = ReadFile(statusPath);
  if (!file) return false;
  const std::string_view text = *file;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find("\n\n", begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = FieldOf(text, begin, end, "Package: ");
    bool own = name == epoptes::kClientPackage;
    for (const char* companion : epoptes::kClientCompanions) own = own || name == companion;
    const PackageState state = StateOf(FieldOf(text, begin, end, kStatus));
    if (!own && state != PackageState::Unknown) {
      for (const std::string_view field : {"Depends: ", "Pre-Depends: ", "Recommends: "}) {
        // "a, b (>= 1) | c:any": each alternative's name.
        std::string_view list = FieldOf(text, begin, end, field);
        while (!list.empty()) {
          const size_t cut = list.find_first_of(",|");
          std::string_view item = list.substr(0, cut);
          list = cut == std::string_view::npos ? std::string_view() : list.substr(cut + 1);
          while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
          item = item.substr(0, item.find_first_of(" :("));
          if (item == package) return true;
        }
      }
    }
    begin = end + 2;
  }
  return false;
}

std::vector<std::string> ClientCompanionsTaken(bool evident, const PartPlaces& places) {
  std::vector<std::string> taken;
  for (const char* companion : epoptes::kClientCompanions) {
    // The server part, or any other package, that needs it would go with it: it is theirs.
    if ((evident || AptAutoInstalled(places.extendedStates, companion)) &&
        !NeededByAnother(places.dpkgStatus, companion)) {
      taken.emplace_back(companion);
    }
  }
  return taken;
}

std::vector<Left> ServerPartLeft(const PartPlaces& places) {
  return PartLeft(places.serverProof, places.dpkgStatus, epoptes::kServerPackage);
}

bool ServerPartPresent() { return !ServerPartLeft().empty(); }

bool ClientPartPresent() { return !ClientPartLeft(ClientPartEvident(false)).empty(); }

std::vector<Left> ClientPartLeft(bool evident, const PartPlaces& places) {
  std::vector<Left> left = PartLeft(places.clientProof, places.dpkgStatus, epoptes::kClientPackage);
  // A removal cut after epoptes-client went leaves these, and no record to say so.
  for (const std::string& companion : ClientCompanionsTaken(evident, places)) {
    AddPackage(left, places.dpkgStatus, companion);
  }
  return left;
}

bool RoomServed() {
  ChildIo io;
  io.noInput = true;
  io.environment = {"LC_ALL=C.UTF-8", "LANGUAGE=C"};
  return RunProgram(paths::kRoomRepositoryTool, {"check"}, io) == 0;
}

bool RoomLeft() { return access(paths::kRoom, F_OK) == 0 || access(paths::kRoomUnit, F_OK) == 0; }

std::vector<std::string> RoomMissing() {
  std::vector<std::string> names;
  io::Fd fd(io::OpenRegular(paths::kRoomMissing, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.valid() || !io::ReadAll(fd.get(), text)) return names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) names.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

bool ServerInstalled() { return ServerInstalledAt(epoptes::kServerProof, paths::kDpkgStatus); }

bool ClientPackageInstalled() { return ClientPackageInstalledAt(epoptes::kClientProof, paths::kDpkgStatus); }

bool CertificateFetched() { return CertificateFetchedAt(epoptes::kCertificate); }

bool ClientInstalled() {
  return ClientInstalledAt(epoptes::kClientProof, paths::kDpkgStatus, epoptes::kCertificate);
}

bool AccountInGroupAt(const std::string& groupPath, const std::string& account,
                      const std::string& group, std::optional<gid_t> primaryGid) {
  if (account.empty()) return false;
  const std::optional<std::string> file = ReadFile(groupPath);
  if (!file) return false;
  std::string_view rest = *file;
  while (!rest.empty()) {
    const size_t lineEnd = rest.find('\n');
    const std::string_view line = rest.substr(0, lineEnd);
    rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1);

    // name:password:gid:member,member
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos || line.substr(0, c1) != group) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const size_t c3 = line.find(':', c2 + 1);
    if (c3 == std::string_view::npos) continue;

    const std::string gidText(line.substr(c2 + 1, c3 - c2 - 1));
    char* parsedEnd = nullptr;
    const unsigned long gid = std::strtoul(gidText.c_str(), &parsedEnd, 10);
    if (primaryGid && !gidText.empty() && *parsedEnd == '\0' && gid == *primaryGid) return true;

    std::string_view members = line.substr(c3 + 1);
    while (!members.empty()) {
      const size_t comma = members.find(',');
      if (members.substr(0, comma) == account) return true;
      if (comma == std::string_view::npos) break;
      members.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool AccountInGroup(const std::string& account, const std::string& group) {
  std::optional<gid_t> primaryGid;
  if (const struct passwd* entry = getpwnam(account.c_str())) primaryGid = entry->pw_gid;
  return AccountInGroupAt(paths::kGroup, account, group, primaryGid);
}

}  // namespace zorvan
