// The progress notifier around an operation.
#pragma once

#include <sys/types.h>

#include <string>

namespace zorvan {

// Starts /opt/zorvan/notify (no arguments, streams inherited) and does not wait for it.
// A missing executable throws zorvan::Failure; one that exists but cannot run fails silently.
// Returns the child's pid (-1 when nothing could be started).
pid_t StartNotifier();
// The same for the executable at `path`.
pid_t StartNotifierAt(const std::string& path);

// Ends exactly the notifier that StartNotifier started (SIGTERM to that pid) and reaps it.
// Other processes, whatever their names, are left alone. One that outlives SIGTERM by about two
// seconds gets SIGKILL. A pid <= 0 means nothing runs: nothing is done.
void StopNotifier(pid_t notifier);

}  // namespace zorvan
