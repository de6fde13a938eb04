// dpkg's database, read as dpkg reads it: the status file (/var/lib/dpkg/status), then the journal
// entries in updates/ beside it (names of digits, in their numeric order), the newest paragraph of
// a package's instance winning; and apt's marks beside it (/var/lib/apt/extended_states), the same
// kind of paragraphs. A file that cannot be read holds nothing: the readers never fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zorvan {

// A package's state: installed (triggers of other packages awaited or pending included); left
// unfinished (unpacked, half-installed, half-configured); or absent (not-installed, config-files,
// or unknown to the database).
enum class PackageState { Absent, Unfinished, Installed };

// dpkg's own word for the package's state ("installed", "half-installed", "config-files",
// "not-installed") with what it means: an unfinished instance's first, else an installed one's.
struct DpkgRecord {
  PackageState state = PackageState::Absent;
  std::string word;
};
// None where the database does not know the package.
std::optional<DpkgRecord> DpkgPackage(const std::string& statusPath, const std::string& package);
PackageState DpkgPackageState(const std::string& statusPath, const std::string& package);
// Empty where the database does not know the package.
std::string DpkgStatusWord(const std::string& statusPath, const std::string& package);

// Whether a package dpkg holds installed or unfinished, other than those in `own`, depends on,
// pre-depends on or recommends `package`.
bool NeededByAnother(const std::string& statusPath, const std::string& package, const std::vector<std::string>& own);
// Whether apt's marks at `extendedStatesPath` say it installed `package` only for another one.
bool AptAutoInstalled(const std::string& extendedStatesPath, const std::string& package);
// dpkg has work left that `dpkg --configure -a` takes up: a journal entry not yet folded into the
// status file, or a package unpacked, half-installed, half-configured or with triggers awaited or
// pending.
bool DpkgUnfinished(const std::string& statusPath);
// dpkg holds triggers pending or awaited (status file and journal): work `dpkg --configure -a`
// finishes, as a removal cut after its packages went leaves it.
bool DpkgTriggersUnfinished(const std::string& statusPath);

}  // namespace zorvan
