// SIGINT/SIGTERM handling: the handler only writes a byte to a pipe; an ordinary thread reads it,
// restores the host's DNS settings and ends the process with status 0.
#pragma once

#include <functional>

// Installs the handlers and starts the watcher thread. onSignal runs on the watcher thread after
// the DNS restoration; it must end the process (directly or by ending the control channel).
bool startTerminationWatch(std::function<void()> onSignal);
