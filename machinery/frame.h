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
// Work a cut left unfinished is finished first: where dpkg's database shows any, `dpkg
// --configure -a` runs as a step of its own before the operation's own steps, never waiting for
// an answer; if it fails, the operation stops there with dpkg's reason. Every tool's output also
// goes to the operation log, and a failure without a reason of its own takes it from there (the
// tools print their messages untranslated for it, whatever the session's language).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "machinery/lock.h"
#include "machinery/places.h"
#include "machinery/run.h"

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
  bool refused = false;  // a step refused, or dpkg's unfinished work could not be finished: the
                         // reason is that one, not one read from the tools' output
  // What the operation mended on its way besides its own work (under the check: would mend),
  // one line per thing, CR between them; said after its message.
  std::string note;
  std::shared_ptr<OperationLock> lock;  // held while the outcome lives
  explicit operator bool() const { return ok; }
};

// The lock file at `path` for one operation; a busy outcome when another copy holds it (then
// `outcome.lock` is empty). An empty path locks nothing.
Outcome LockFor(const std::string& path);

struct Operation {
  std::string name;   // in the log's header: the command line's name of the operation
  std::string front;  // in the log's header: which front runs it
  // The package the script installs. Where a cut left it unfinished it is removed before dpkg's
  // unfinished work is finished, so the script installs it afresh: apt takes a package it finds
  // installed as done and would never bring what it recommends.
  std::string package;
  // The packages a removal takes away, asked under the lock: any a cut left half installed is
  // removed the same way first, since apt and dpkg refuse to remove it otherwise.
  std::function<std::vector<std::string>()> parts;
  // Asked once the lock is held; false: the computer already is where the operation would bring
  // it, so nothing runs (no notifier either) and the outcome is ok and unchanged. Empty: needed.
  std::function<bool()> needed;
  std::function<void()> before;       // own steps before the script
  // Own steps after `before` that run tools, started as `io` says (their output in the log): what
  // the script is written from (a fetch).
  std::function<void(const ChildIo& io)> prepare;
  std::function<bool()> writeScript;  // writes the file at scriptPath; false: not whole (errno why)
  std::string scriptPath;             // run as the whole command line
  std::function<void()> after;        // own steps after the script
  // Own steps after `after` that run tools, started as `io` says (their output in the log), so
  // that what the operation changed is taken up (a service restarted).
  std::function<void(const ChildIo& io)> settle;
  std::function<void()> afterStop;    // own steps after the notifier has been stopped
  std::function<bool()> probe;
  bool expected = true;
  pid_t* process = nullptr;           // where the started notifier's pid is kept, if wanted;
                                      // set back to 0 once the notifier has been stopped
};

// 0 the lock held, and the operation needed, 1 notifier, 2 dpkg's unfinished work
// finished where there is any, 3 before, then prepare, 4 script written and run, 5 after, then settle,
// 6 notifier stopped, 7 afterStop, 8 probe. Succeeds when probe() == expected. Empty steps are skipped.
// The places' notifier, lock, log and dpkgStatus are the frame's; an empty one is not used at all.
Outcome RunOperation(const Operation& operation, const Places& places = Places());

// The reason when `dpkg --configure -a` failed with `status`, from its part of the log
// (`logError`: why the log at `logPath` could not be written, 0 when it was).
std::string UnfinishedWorkFailed(const std::string& dpkgText, int status, const std::string& logPath,
                                 int logError = 0);

}  // namespace zorvan
