// Process-wide values of the service shared between the control thread, the session driver
// and the termination watcher, and the outbound control-channel lines.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

// The connected control-channel descriptor; -1 when none.
extern std::atomic<int> controlSocket;

// True once this process has replaced the host's DNS settings; never cleared.
extern std::atomic<bool> dnsReplaced;

class DriverShutdown;
// The session driver's shutdown request (session_driver.h), made when the control channel closes
// or the process is asked to end.
DriverShutdown& driverShutdown();

// The primary network service looked up by the last host configuration.
std::string getPrimaryServiceId();
void setPrimaryServiceId(const std::string& id);

// Held while the route list builder is used (control thread lines, driver's generation).
std::mutex& routeListLock();

class ControlWriter;
// The outbound queue of controlSocket.
ControlWriter& controlWriter();

// Outbound lines on controlSocket. They never block: a line the socket cannot take at once
// waits in controlWriter(). A failed channel stops the session with the reason "internal".
// Callable from any thread.
void writeStatusLine();
void writeWarnLine(const std::string& text);
void writeSocksLine(const std::string& text);

// Waits until controlSocket has input (or an end or error to report), writing waiting lines
// whenever the socket has room meanwhile.
void waitControlInput(int fd);

// The status line text for the client's current values ("status rx,tx,state,retriable,reason,detail\n").
std::string formatStatusLine();
