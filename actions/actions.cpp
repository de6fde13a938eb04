#include "actions/actions.h"

#include "files/hosts.h"
#include "files/paths.h"
#include "files/records.h"
#include "files/script.h"
#include "machinery/epoptes.h"
#include "machinery/frame.h"
#include "machinery/probes.h"
#include "machinery/run.h"

namespace zorvan::actions {

namespace {

const std::string kDpkgInstall = "dpkg -i ";
const std::string kCompleteDependencies = "apt -y install -f";

}  // namespace

std::vector<std::string> InstallServerBody() {
  return {kDpkgInstall + paths::kServerDeb, kCompleteDependencies};
}

std::vector<std::string> InstallClientBody() {
  return {kDpkgInstall + paths::kClientDeb, kCompleteDependencies, "epoptes-client -c"};
}

std::vector<std::string> RemoveClientBody() {
  return {"apt -y remove epoptes-client", "apt -y remove tigervnc-viewer", "apt -y remove x11vnc",
          "apt -y autoremove"};
}

std::string DeluserLine(const std::string& name) {
  return std::string("deluser ") + ShellQuote(name) + " " + epoptes::kGroup;
}

bool AccountNameAccepted(const std::string& name) {
  return (name.empty() || name[0] != '-') && name.find('\0') == std::string::npos;
}

bool WriteRemoveServerScript(const std::string& scriptPath, const std::string& usersPath, std::string* lastName) {
  if (!BeginScript(scriptPath) || !AppendScriptLine(scriptPath, "apt -y remove epoptes") ||
      !AppendScriptLine(scriptPath, "apt -y autoremove")) {
    return false;
  }
  for (const std::string& name : ReadAccounts(usersPath)) {
    if (lastName) *lastName = name;
    // Whatever put it in the list, such a name would reach deluser as an option ("--group").
    if (!AccountNameAccepted(name)) continue;
    if (!AppendScriptLine(scriptPath, DeluserLine(name))) return false;
  }
  return FinishScript(scriptPath);
}

Outcome InstallServer(pid_t* process) {
  Operation op;
  op.scriptPath = paths::kInstallServerScript;
  op.writeScript = [] { return WriteScript(paths::kInstallServerScript, InstallServerBody()); };
  op.probe = ServerInstalled;
  op.expected = true;
  op.process = process;
  return RunOperation(op);
}

Outcome RemoveServer(pid_t* process, std::string* lastName) {
  Operation op;
  op.scriptPath = paths::kRemoveServerScript;
  op.writeScript = [lastName] {
    return WriteRemoveServerScript(paths::kRemoveServerScript, paths::kUsers, lastName);
  };
  // The accounts are out of the group (or the removal failed): either way the list starts afresh.
  // Not reached when the script could not be written whole: then no deluser ran, the list stays.
  op.afterStop = [] {
    RunCommand(std::string("rm ") + paths::kUsers);
    RunCommand(std::string("touch ") + paths::kUsers);
  };
  op.probe = ServerInstalled;
  op.expected = false;
  op.process = process;
  return RunOperation(op);
}

Outcome AddAccount(const std::string& name) {
  Outcome outcome = LockFor(paths::kInstallDir);
  if (outcome.busy) return outcome;
  // Refused before anything is recorded or run: adduser would read it as an option.
  if (!AccountNameAccepted(name)) return outcome;
  AppendAccount(paths::kUsers, name);
  RunProgram("adduser", {name, epoptes::kGroup});
  outcome.ok = AccountInGroup(name, epoptes::kGroup);
  return outcome;
}

Outcome InstallClient(const std::string& address, pid_t* process) {
  Operation op;
  op.before = [address] { InsertHostEntry(paths::kHosts, address, epoptes::kServerHost); };
  op.scriptPath = paths::kInstallClientScript;
  op.writeScript = [] { return WriteScript(paths::kInstallClientScript, InstallClientBody()); };
  op.after = [address] { WriteAddress(paths::kIp, address); };
  op.probe = ClientInstalled;
  op.expected = true;
  op.process = process;
  return RunOperation(op);
}

Outcome RemoveClient(pid_t* process, std::string* address) {
  Operation op;
  op.before = [address] {
    std::string recorded = ReadAddress(paths::kIp);
    if (address) *address = recorded;
    RemoveHostEntry(paths::kHosts, recorded, epoptes::kServerHost);
    RunCommand(std::string("rm ") + paths::kIp);
  };
  op.scriptPath = paths::kRemoveClientScript;
  op.writeScript = [] { return WriteScript(paths::kRemoveClientScript, RemoveClientBody()); };
  op.after = [] { RunCommand(std::string("touch ") + paths::kIp); };
  op.probe = ClientInstalled;
  op.expected = false;
  op.process = process;
  return RunOperation(op);
}

}  // namespace zorvan::actions
