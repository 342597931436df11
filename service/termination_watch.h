// SIGINT/SIGTERM handling: the handler only writes a byte to a pipe; an ordinary thread reads it,
// restores the host's DNS settings, raises terminationRequested and asks the main thread to end.
#pragma once

#include <atomic>
#include <functional>

// Raised by the watcher once a termination signal has arrived, before onSignal runs. Work on the
// main thread that is not driven by the control channel (an installation) polls it.
extern std::atomic<bool> terminationRequested;

// Installs the handlers and starts the watcher thread. onSignal runs on the watcher thread after
// the DNS restoration; it must not end the process itself (the main thread may be in the middle of
// its work) but make the main thread finish through its one shutdown path.
bool startTerminationWatch(std::function<void()> onSignal);
