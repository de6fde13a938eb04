// The operation frame. Nothing here catches: a Failure from any step leaves the frame at once,
// with the notifier still running and nothing probed, and reaches the toolkit's failure box.
// The log is opened (and headed) once the operation is known to run, so a busy copy or one with
// nothing to do writes nothing there.
#include "machinery/frame.h"

#include <cerrno>

#include "files/dpkg_database.h"
#include "files/fd_io.h"
#include "machinery/log.h"
#include "machinery/notifier.h"
#include "machinery/parts.h"
#include "machinery/run.h"
#include "machinery/tool_reasons.h"

namespace zorvan {

Outcome LockFor(const std::string& path) {
  Outcome outcome;
  if (path.empty()) return outcome;
  auto lock = std::make_shared<OperationLock>(path);
  if (lock->busy()) {
    outcome.busy = true;
  } else {
    outcome.lock = std::move(lock);
  }
  return outcome;
}

std::string UnfinishedWorkFailed(const std::string& dpkgText, int status, const std::string& logPath, int logError) {
  const std::string why = ToolsReason(dpkgText, logPath, logError);
  return "Не удалось завершить прерванную ранее работу с пакетами (dpkg --configure -a" +
         (why.empty() ? ", код завершения " + std::to_string(status) + "). " + Details(logPath, logError)
                      : "): " + why);
}

Outcome RunOperation(const Operation& operation, const Places& places) {
  Outcome outcome = LockFor(places.lock);
  if (outcome.busy) return outcome;
  if (operation.needed && !operation.needed()) {
    outcome.ok = true;
    return outcome;
  }
  outcome.changed = true;
  OperationLog log(places.log, operation.name, operation.front);
  const int lockFd = outcome.lock ? outcome.lock->fd() : -1;
  const pid_t notifier = places.notifier.empty() ? 0 : StartNotifierAt(places.notifier);
  if (operation.process) *operation.process = notifier;
  auto stop = [&] {
    if (!places.notifier.empty()) StopNotifier(notifier);
    if (operation.process) *operation.process = 0;
  };
  try {
    // Left by a cut, apt refuses all work until it is done; it never asks: no terminal, the
    // configuration files as they are.
    if (!places.dpkgStatus.empty() && DpkgUnfinished(places.dpkgStatus)) {
      ChildIo io = log.Io();
      io.noInput = true;
      io.environment.push_back("DEBIAN_FRONTEND=noninteractive");
      std::vector<std::string> candidates = operation.parts ? operation.parts() : std::vector<std::string>();
      if (!operation.package.empty()) candidates.insert(candidates.begin(), operation.package);
      std::vector<std::string> broken = {"--force-remove-reinstreq", "--remove"};
      for (const std::string& package : candidates) {
        if (DpkgPackageState(places.dpkgStatus, package) == PackageState::Unfinished) broken.push_back(package);
      }
      if (broken.size() > 2) {
        // Its failure leaves the packages to --configure -a and the script, as without this step.
        RunProgram(places.dpkg, broken, io, lockFd);
      }
      const off_t from = log.Mark();
      // It holds the lock too: killed, we leave it finishing alone.
      const int status = RunProgram(places.dpkg, {"--force-confdef", "--force-confold", "--configure", "-a"}, io, lockFd);
      // Packages left unconfigured only for want of their dependencies are the operation's own
      // apt's to finish; any other failure stops it here.
      if (status != 0 && !OnlyMissingDependencies(log.Text(from))) {
        outcome.refused = true;
        throw Refusal(UnfinishedWorkFailed(log.Text(from), status, places.log, log.error()));
      }
    }
    if (operation.before) operation.before();
    if (operation.prepare) {
      ChildIo io = log.Io();
      io.noInput = true;
      operation.prepare(io);
    }
    if (operation.writeScript && !operation.writeScript()) {
      const int err = errno != 0 ? errno : EIO;
      throw Refusal("Не удалось записать файл " + operation.scriptPath + ": " + io::ErrorText(err));
    }
    // The script holds the lock with us: killed, we leave it running, and no second copy may
    // start meanwhile (nor rewrite the script under it).
    RunCommand(operation.scriptPath, lockFd, log.Io());
    if (operation.after) operation.after();
    if (operation.settle) {
      ChildIo io = log.Io();
      io.noInput = true;
      operation.settle(io);
    }
  } catch (const Refusal& refusal) {
    stop();
    outcome.refused = true;
    outcome.reason = refusal.what();
    return outcome;
  }
  stop();
  if (operation.afterStop) operation.afterStop();
  const bool probed = operation.probe ? operation.probe() : false;
  outcome.ok = probed == operation.expected;
  if (!outcome.ok) outcome.reason = ToolsReason(log.Text(), log.path(), log.error());
  return outcome;
}

}  // namespace zorvan
