// The common frame of the four install and remove operations. Each operation supplies its steps;
// the frame runs them in a fixed order and returns whether the probe gave the expected value.
// A Failure thrown by a step ends the frame there: the notifier keeps running, nothing is probed.
// A Refusal thrown by a step is an outcome, not an accident: the step found that the operation
// must not go on (say, /etc/hosts cannot take the entry). The frame then stops the notifier, runs
// nothing further and reports the operation as failed with the refusal's reason. A script that
// could not be written whole is refused the same way: it is not run.
// While another copy of the program runs an operation, none starts: the outcome is busy and
// nothing has changed. Otherwise the outcome holds that lock until it is destroyed, so the
// handler keeps it up to its message, and the script (with what it starts) holds it too until it
// ends, so a script a killed program left running still keeps every other copy out. Nothing else
// started inherits it, the notifier included.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "machinery/lock.h"

namespace zorvan {

class Refusal : public std::runtime_error {
 public:
  explicit Refusal(const std::string& reason) : std::runtime_error(reason) {}
};

struct Outcome {
  bool ok = false;
  std::string reason;  // one Russian line telling why it failed, where known; empty otherwise
  bool busy = false;   // another copy of the program was at work: nothing was done
  bool changed = false;  // the operation ran (it may have changed the computer, also in failing)
  std::shared_ptr<OperationLock> lock;  // held while the outcome lives
  explicit operator bool() const { return ok; }
};

// The lock file at `path` for one operation; a busy outcome when another copy holds it (then
// `outcome.lock` is empty). An empty path locks nothing.
Outcome LockFor(const std::string& path);

struct Operation {
  // Asked once the lock is held; false: the computer already is where the operation would bring
  // it, so nothing runs (no notifier either) and the outcome is ok and unchanged. Empty: needed.
  std::function<bool()> needed;
  std::function<void()> before;       // own steps before the script
  std::function<bool()> writeScript;  // writes the file at scriptPath; false: not whole (errno why)
  std::string scriptPath;             // run as the whole command line
  std::function<void()> after;        // own steps after the script
  std::function<void()> afterStop;    // own steps after the notifier has been stopped
  std::function<bool()> probe;
  bool expected = true;
  pid_t* process = nullptr;           // where the started notifier's pid is kept, if wanted;
                                      // set back to 0 once the notifier has been stopped
};

// 0 the lock held, and the operation needed, 1 notifier, 2 before, 3 script written and run, 4 after,
// 5 notifier stopped, 6 afterStop, 7 probe. Succeeds when probe() == expected. Empty steps are
// skipped.
Outcome RunOperation(const Operation& operation);
// The same with the notifier executable at `notifierPath` (none if empty: no display), locking
// the file at `lockPath` (none if empty).
Outcome RunOperation(const Operation& operation, const std::string& notifierPath,
                     const std::string& lockPath = "");

}  // namespace zorvan
