// Why a pupil is not connected, or whether the teacher's computer serves: the checks in one
// table, in the order a connection depends on them, so the first failing check is the cause and
// not a symptom. Each check reads the computer through a probe; the probes are functions, so a
// test gives a computer of its own. The outcome is one code and one Russian sentence with the
// specifics and what mends it, shown alike as text and JSON.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/dpkg_database.h"
#include "files/epoptes_defaults.h"
#include "files/hosts.h"
#include "machinery/connections.h"
#include "machinery/processes.h"

namespace zorvan::diagnosis {

// How long a connection to the teacher's port, and the lookup of its name, may take before
// nothing answers there.
inline constexpr int kConnectWaitMs = 3000;

// What epoptes-client connects to: SERVER (the name or address socat is given) and PORT as its
// script ends up with them, each with the line that set it, and the line that leaves that unclear.
using Target = ClientSettings;
// Its settings file read as the script sources it, over the script's defaults (a file that cannot
// be read: the defaults).
Target ReadTarget(const std::string& settingsPath);

// The name looked up as socat looks it up: every address in the resolver's order (RFC 6724
// sorted), or why there is none.
struct Resolution {
  std::vector<std::string> addresses;
  std::string error;
  // The name server did not answer: the lookup did not end within its bound, or the resolver
  // gave up waiting itself (EAI_AGAIN).
  bool unanswered = false;
  int waitedMs = 0;  // the bound, where it was reached
};
// The address socat connects to of those: the first IPv4 one (its default), else the first.
std::optional<std::string> FirstAddress(const Resolution& resolution);

enum class Reach { Answered, Refused, Unanswered, NoRoute };
struct Connect {
  Reach reach = Reach::Unanswered;
  int error = 0;  // the errno of a refused or unroutable connection
};

struct PupilProbes {
  // Unfinished: dpkg left epoptes-client itself unpacked or half installed; another package's
  // unfinished work is not the client part's, and install-client goes past it. Installed: its
  // proof path too.
  std::function<PackageState()> clientPackage;
  std::function<bool()> certificateHeld;  // a non-empty /etc/epoptes/server.crt
  std::function<Target()> target;
  std::function<std::optional<std::string>()> recordedTeacher;
  std::function<std::vector<ClientProcess>()> clientProcesses;
  // Root's epoptes-client holds a connection to the address and port whose peer answers.
  std::function<bool(const std::string&, unsigned, const std::vector<ClientProcess>&)> liveConnection;
  // The local addresses those connections leave from (the teacher may see the pupil at another
  // address than the one it was given); asked only of a connected pupil, where set.
  std::function<std::vector<std::string>(const std::string&, unsigned, const std::vector<ClientProcess>&)> sources;
  std::function<Resolution(const std::string&)> resolve;
  // The hosts file's line giving the name that address, or none.
  std::function<std::optional<HostLine>(const std::string& name, const std::string& address)> hostsLine;
  std::function<Connect(const std::string&, unsigned)> connect;
  // The certificate the computer at the address shows over TLS (DER), or none.
  std::function<std::optional<std::string>(const std::string&, unsigned)> shownCertificate;
  std::function<std::optional<std::string>()> heldCertificate;  // DER
  std::function<std::string(const std::string&)> fingerprint;
  std::function<long long()> now;  // seconds since the epoch
  // The teacher's repository of the room's packages at the address (port 8789): its InRelease,
  // or none where it does not answer; and this computer's release and architecture as that
  // repository names them. Asked only where the client part is missing; either may be unset.
  std::function<std::optional<std::string>(const std::string&)> roomRelease;
  std::function<std::pair<std::string, std::string>()> ownRelease;
};

struct TeacherProbes {
  std::function<bool()> serverProof;  // /usr/bin/epoptes
  // dpkg left the server part's own package unpacked or half installed (its status file read
  // with the journal). Another package's unfinished work is not the part's.
  std::function<bool()> partUnfinished;
  std::function<Target()> settings;   // the daemon's PORT (its server name unused)
  std::function<bool(unsigned)> listening;
  std::function<std::vector<std::string>()> teacherAccounts;  // the group epoptes's members
  std::function<Pupils(unsigned)> pupils;
};

struct Finding {
  bool teacher = false;
  bool ok = false;        // the pupil is connected; the teacher's computer serves
  std::string cause;      // one of the codes above; empty when ok
  std::string reason;     // the sentence: the cause with its specifics and its mend, or the success
  std::optional<std::string> teacherAddress;  // the pupil's teacher: the recorded address
  unsigned port = epoptes::kServerPort;
  std::vector<std::string> pupils;  // the teacher's connected pupils
  std::vector<std::string> sources;  // a connected pupil's own addresses of its connections
  bool pupilsFromDaemon = false;
  bool pupilsKnown = true;  // neither the daemon nor the kernel's counts could tell
};

Finding DiagnosePupil(const PupilProbes& probes);
// Only the first step of the pupil's diagnosis: connected, or nothing said.
std::optional<Finding> ConnectedPupil(const PupilProbes& probes);
Finding DiagnoseTeacher(const TeacherProbes& probes);

// This computer's probes, and the diagnosis of its role: the teacher's where the server part is
// (in any state dpkg holds it), else the pupil's.
PupilProbes SystemPupil();
TeacherProbes SystemTeacher();
Finding Diagnose();

// Pieces of the system probes, with paths given, for tests.
bool LiveConnectionAt(const std::vector<std::string>& tablePaths, const std::string& address, unsigned port,
                      const std::vector<ClientProcess>& processes);
std::vector<std::string> LiveConnectionSourcesAt(const std::vector<std::string>& tablePaths, const std::string& address,
                                                 unsigned port, const std::vector<ClientProcess>& processes);
Connect ConnectWithin(const std::string& address, unsigned port, int waitMs);
// The lookup as socat makes it, in a child process killed once `waitMs` pass: a silent name
// server (its timeout: and attempts: in resolv.conf) cannot hold the diagnosis for minutes.
Resolution ResolveWithin(const std::string& name, int waitMs);
// "2026-12-17 02:20:21 UTC"
std::string DateText(long long seconds);

}  // namespace zorvan::diagnosis
