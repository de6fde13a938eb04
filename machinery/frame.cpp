// The operation frame. Nothing here catches: a Failure from any step leaves the frame at once,
// with the notifier still running and nothing probed, and reaches the toolkit's failure box.
#include "machinery/frame.h"

#include <cerrno>

#include "files/fd_io.h"
#include "files/paths.h"
#include "machinery/notifier.h"
#include "machinery/run.h"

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

Outcome RunOperation(const Operation& operation) {
  return RunOperation(operation, paths::kNotifier, paths::kLock);
}

Outcome RunOperation(const Operation& operation, const std::string& notifierPath, const std::string& lockPath) {
  Outcome outcome = LockFor(lockPath);
  if (outcome.busy) return outcome;
  if (operation.needed && !operation.needed()) {
    outcome.ok = true;
    return outcome;
  }
  outcome.changed = true;
  const pid_t notifier = notifierPath.empty() ? 0 : StartNotifierAt(notifierPath);
  if (operation.process) *operation.process = notifier;
  auto stop = [&] {
    if (!notifierPath.empty()) StopNotifier(notifier);
    if (operation.process) *operation.process = 0;
  };
  try {
    if (operation.before) operation.before();
    if (operation.writeScript && !operation.writeScript()) {
      const int err = errno != 0 ? errno : EIO;
      throw Refusal("Не удалось записать файл " + operation.scriptPath + ": " + io::ErrorText(err));
    }
    // The script holds the lock with us: killed, we leave it running, and no second copy may
    // start meanwhile (nor rewrite the script under it).
    RunCommand(operation.scriptPath, outcome.lock ? outcome.lock->fd() : -1);
    if (operation.after) operation.after();
  } catch (const Refusal& refusal) {
    stop();
    outcome.reason = refusal.what();
    return outcome;
  }
  stop();
  if (operation.afterStop) operation.afterStop();
  const bool probed = operation.probe ? operation.probe() : false;
  outcome.ok = probed == operation.expected;
  return outcome;
}

}  // namespace zorvan
