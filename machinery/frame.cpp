// The operation frame. Nothing here catches: a Failure from any step leaves the frame at once,
// with the notifier still running and nothing probed, and reaches the toolkit's failure box.
#include "machinery/frame.h"

#include "files/paths.h"
#include "machinery/notifier.h"
#include "machinery/run.h"

namespace zorvan {

Outcome RunOperation(const Operation& operation) {
  return RunOperation(operation, paths::kNotifier);
}

Outcome RunOperation(const Operation& operation, const std::string& notifierPath) {
  const pid_t notifier = StartNotifierAt(notifierPath);
  if (operation.process) *operation.process = notifier;
  auto stop = [&] {
    StopNotifier(notifier);
    if (operation.process) *operation.process = 0;
  };
  try {
    if (operation.before) operation.before();
    if (operation.writeScript) operation.writeScript();
    RunCommand(operation.scriptPath);
    if (operation.after) operation.after();
  } catch (const Refusal& refusal) {
    stop();
    return {false, refusal.what()};
  }
  stop();
  if (operation.afterStop) operation.afterStop();
  const bool probed = operation.probe ? operation.probe() : false;
  return {probed == operation.expected, {}};
}

}  // namespace zorvan
