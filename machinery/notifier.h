// The progress notifier around an operation.
#pragma once

#include <sys/types.h>

#include <string>

namespace zorvan {

// Starts /opt/zorvan/notify (no arguments, streams inherited) and does not wait for it. Its
// descriptor 3 is the read end of a pipe whose write end only this program holds: the notifier
// ends when that closes, so it never outlives the program, not even a killed one.
// A missing executable throws zorvan::Failure; one that exists but cannot run fails silently.
// Returns the child's pid (-1 when nothing could be started).
pid_t StartNotifier();
// The same for the executable at `path`.
pid_t StartNotifierAt(const std::string& path);

// Ends the notifier that StartNotifier started (SIGTERM to that pid) and reaps it, and with it
// every other notifier this program started and has not stopped yet (one a failure box left
// running). Other processes, whatever their names, are left alone. One that outlives SIGTERM by
// about two seconds gets SIGKILL. A pid <= 0 stops only those left running.
void StopNotifier(pid_t notifier);

// Every notifier still running; also done when the program exits.
void StopEveryNotifier();

}  // namespace zorvan
