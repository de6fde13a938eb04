// The five operations, as functions over the frame. They know nothing of widgets: each returns
// whether it worked (with a reason where one is known), and the window applies the control
// updates and message of that outcome.
// `process` receives the notifier's pid while it runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "files/epoptes_defaults.h"
#include "files/hosts.h"
#include "machinery/frame.h"
#include "machinery/parts.h"

namespace zorvan::actions {

// How a front runs the operations.
struct Front {
  bool notifier = true;      // the window shows the notifier; the command line has no display
  pid_t* process = nullptr;  // where the notifier's pid is kept while it runs
  // The command line: an operation with nothing to do runs no tool and is ok, unchanged.
  bool onlyWhenNeeded = false;
  const char* name = "окно";  // in the operation log's headers
  // Where it is noted that the operation has begun to change the computer (a record, a system
  // file, a tool run), so the caller knows it also when a Failure ends the operation; reading
  // the records is no change.
  bool* begun = nullptr;
  // The command line's check: under the lock, decides "nothing to do" as the operation would
  // and stops there, changed saying whether it would run; nothing is recorded, written or run.
  bool check = false;
};
inline Front Window(pid_t* process) { return Front{true, process, false, "окно"}; }
inline constexpr Front kCommandLine{false, nullptr, true, "командная строка"};

Outcome InstallServer(const Front& front);
// Takes every recorded account out of the group and empties the account list whatever the
// outcome; `lastName` receives each name as it is read.
Outcome RemoveServer(const Front& front, std::string* lastName);
// Records the name, runs adduser with the name and the group, then checks the membership; not a
// member, the name is taken off the list again and the reason is adduser's. A name
// that is not accepted is refused before anything is recorded or run. Busy while another copy of
// the program runs an operation.
Outcome AddAccount(const std::string& name, const Front& front);
// Replaces an earlier attempt's host entry and record with `address` before anything is installed
// (refused when /etc/hosts cannot take the entry); succeeds only when the package is installed and
// the teacher at `address` handed out its certificate, and says which of the two failed. An
// installed client is pointed at `address` anew: its old certificate is moved aside first, so only
// the new teacher's can make it succeed.
// From the command line: refused before anything is written or run where the server part is
// installed (its own certificate is the one epoptes-client would overwrite). With `teacher` (the
// teacher's certificate, DER), nothing to do needs that certificate held too, and a fetched
// certificate that is another one is moved aside and refused.
// Nothing to do also needs the client to connect to `address` alone: other lines of /etc/hosts
// giving SERVER another address lose that name, lines of the client's settings setting SERVER or
// PORT are commented out (the outcome's note says which); refused, with nothing changed, where
// that cannot be done safely or a file cannot take its edit. An entry already right is not
// written. Where systemd runs, the client is restarted once it holds a certificate to trust.
// Where the teacher's computer serves its room's packages (its key as pinned, `roomKey` where
// given, its release this computer's), the client part is installed from there alone, through an
// apt source signed by that key (kept); where it does not answer, from this computer's own
// sources, and the note says so. Another key shown at the address is refused with both fingerprints.
Outcome InstallClient(const std::string& address, const Front& front,
                      const std::optional<std::string>& teacher = std::nullopt,
                      const std::optional<std::string>& roomKey = std::nullopt);
// `address` receives the recorded address whose host entry is removed. The reason is set, on
// success too, when the host entry could not be removed.
Outcome RemoveClient(const Front& front, std::string* address);

// Where a certificate of an earlier teacher is kept when the client is pointed at another one.
std::string SetAsideCertificatePath();
// Where a fetched certificate that is not the teacher's given one is put.
std::string RefusedCertificatePath();

// The script bodies and the account list's script, for tests and benchmarks.
std::vector<std::string> InstallServerBody();
std::vector<std::string> InstallClientBody();
// The same from the teacher's repository alone.
std::vector<std::string> InstallClientFromTeacherBody();
// The pupil's apt source of the teacher's repository, and whether it is there with its key.
std::string RoomSourceLine(const std::string& address);
bool RoomSourceNames(const std::string& address);
std::string RoomNotAnswering(const std::string& address);
std::string RoomOtherRelease(const std::string& address, const std::string& codename, const std::string& architectures,
                             const std::string& own, const std::string& arch);
std::string AnotherKey(const std::string& address, const std::string& teacherFingerprint,
                       const std::string& shownFingerprint);
std::string RoomSourceWouldBeAdded(const std::string& address);
std::string RoomSourceWouldBeRemoved();
std::string RoomSourceNotWritten(const std::string& path, int err);
std::vector<std::string> RemoveClientBody();  // with every companion
std::vector<std::string> RemoveClientBody(const std::vector<std::string>& companions);
// The reason line of a removal that left something of its part.
std::string PartLeft(const std::vector<Left>& left);
std::string DeluserLine(const std::string& name);
// The note of install-server naming what the room's packages lack.
std::string RoomPackagesMissing(const std::vector<std::string>& names);
// The reason lines of the client operations.
std::string HostsNotWritten(int err);
std::string HostsEntryKept(int err);
std::string NoCertificate(const std::string& address);
std::string CertificateKept(int err);
std::string ClientOnServer();
std::string AnotherCertificate(const std::string& address, const std::string& teacherFingerprint,
                               const std::string& shownFingerprint, int moveError);
// What install-client mends on its way (done, or under the check: would be done), and why it
// refuses to where that cannot be done safely.
std::string HostLineNote(const HostLineMend& mend, const std::string& address, bool done);
std::string HostLineNotMended(const HostLineMend& mend, int err);
std::string ServerIsThisComputer(const HostLineMend& mend, const std::string& address);
std::string SettingNote(const SettingLine& line, bool done);
std::string SettingNotMended(const SettingLine& line, int err);
std::string SettingUnclear(const SettingLine& line);
std::string SettingsNotRead(int err);
// Whether an account name may reach adduser or deluser: none that starts with "-" (it would be
// read as an option), holds a NUL byte (the argument would end there) or a CR or LF (the account
// list would read it back as several names).
bool AccountNameAccepted(const std::string& name);
// Writes the whole removal script from the account list at `usersPath`; names not accepted get
// no deluser line. False when a line could not be written (the script is then not whole).
bool WriteRemoveServerScript(const std::string& scriptPath, const std::string& usersPath, std::string* lastName);

}  // namespace zorvan::actions
