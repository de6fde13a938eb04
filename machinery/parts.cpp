// The Epoptes parts' rules. Edit2Change asks ClientInstalled on every keystroke, so dpkg's
// database is read only after the path test passed.
#include "machinery/parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <vector>

#include "files/dpkg_database.h"
#include "files/fd_io.h"
#include "files/paths.h"
#include "machinery/epoptes.h"
#include "machinery/run.h"

namespace zorvan {
namespace {

bool ProofDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ProofEntry(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool ServerInstalledAt(const std::string& proofPath, const std::string& statusPath) {
  return ProofEntry(proofPath) &&
         DpkgPackageState(statusPath, epoptes::kServerPackage) != PackageState::Unfinished;
}

bool ClientPackageInstalledAt(const std::string& proofPath, const std::string& statusPath) {
  return ProofDirectory(proofPath) &&
         DpkgPackageState(statusPath, epoptes::kClientPackage) != PackageState::Unfinished;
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

namespace {

// The package where dpkg holds it installed or half installed.
void AddPackage(std::vector<Left>& left, const std::string& statusPath, const std::string& package) {
  const std::optional<DpkgRecord> record = DpkgPackage(statusPath, package);
  if (record && record->state != PackageState::Absent) left.push_back({package, record->word});
}

// The part's package and its proof path (only where its package is not listed already).
std::vector<Left> PartLeft(const std::string& proof, const std::string& statusPath, const std::string& package) {
  std::vector<Left> left;
  AddPackage(left, statusPath, package);
  if (left.empty() && ProofEntry(proof)) left.push_back({"", proof});
  return left;
}

}  // namespace

bool ServerPartEvident(const Places& places) {
  if (ProofEntry(places.serverProof)) return true;
  const std::string word = DpkgStatusWord(places.dpkgStatus, epoptes::kServerPackage);
  return !word.empty() && word != "not-installed";
}

bool ClientPartEvident(bool recorded, const Places& places) {
  if (recorded || ProofEntry(places.clientProof)) return true;
  const std::string word = DpkgStatusWord(places.dpkgStatus, epoptes::kClientPackage);
  return !word.empty() && word != "not-installed";
}

std::vector<std::string> ClientCompanionsTaken(bool evident, const Places& places) {
  std::vector<std::string> taken;
  // What the client's removal takes away needs none of the others.
  std::vector<std::string> own(std::begin(epoptes::kClientCompanions), std::end(epoptes::kClientCompanions));
  own.emplace_back(epoptes::kClientPackage);
  for (const char* companion : epoptes::kClientCompanions) {
    // The server part, or any other package, that needs it would go with it: it is theirs.
    if ((evident || AptAutoInstalled(places.extendedStates, companion)) &&
        !NeededByAnother(places.dpkgStatus, companion, own)) {
      taken.emplace_back(companion);
    }
  }
  return taken;
}

std::vector<Left> ServerPartLeft(const Places& places) {
  return PartLeft(places.serverProof, places.dpkgStatus, epoptes::kServerPackage);
}

bool ServerPartPresent() { return !ServerPartLeft().empty(); }

bool ClientPartPresent() { return !ClientPartLeft(ClientPartEvident(false)).empty(); }

std::vector<Left> ClientPartLeft(bool evident, const Places& places) {
  std::vector<Left> left = PartLeft(places.clientProof, places.dpkgStatus, epoptes::kClientPackage);
  // A removal cut after epoptes-client went leaves these, and no record to say so.
  for (const std::string& companion : ClientCompanionsTaken(evident, places)) {
    AddPackage(left, places.dpkgStatus, companion);
  }
  return left;
}

bool ServerInstalled() { return ServerInstalledAt(epoptes::kServerProof, paths::kDpkgStatus); }

bool ClientPackageInstalled() { return ClientPackageInstalledAt(epoptes::kClientProof, paths::kDpkgStatus); }

bool CertificateFetched() { return CertificateFetchedAt(epoptes::kCertificate); }

bool ClientInstalled() {
  return ClientInstalledAt(epoptes::kClientProof, paths::kDpkgStatus, epoptes::kCertificate);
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
  const std::optional<std::string> text = io::ReadWholeFile(paths::kRoomMissing);
  if (!text) return names;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (end > start) names.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace zorvan
