// Logging: a two-level tree of named loggers that forward to one sink.
#pragma once

#include <cstdarg>
#include <cstddef>

// Level letters, passed as int.
enum : int {
  LOG_D = 'D',
  LOG_V = 'V',
  LOG_I = 'I',
  LOG_W = 'W',
  LOG_E = 'E',
};

using LogSink = int (*)(int level, const char* tag, const char* format, va_list args);

struct Logger {
  LogSink sink;
  Logger* parent;
  const char* name;
};

extern Logger rootLogger;
extern Logger loggerClient;
extern Logger loggerProxy;
extern Logger loggerProxySocks;
extern Logger loggerTunnel;
extern Logger loggerDnsRelay;
extern Logger loggerNat64;
extern Logger loggerRoutePlan;

#define NORVANE_PRINTF(f, a) __attribute__((format(printf, f, a)))

void logDebug(Logger& logger, const char* format, ...) NORVANE_PRINTF(2, 3);
void logVerbose(Logger& logger, const char* format, ...) NORVANE_PRINTF(2, 3);
void logInfo(Logger& logger, const char* format, ...) NORVANE_PRINTF(2, 3);
void logWarn(Logger& logger, const char* format, ...) NORVANE_PRINTF(2, 3);
void logError(Logger& logger, const char* format, ...) NORVANE_PRINTF(2, 3);
void logTagged(Logger& logger, int level, const char* tag, const char* format, ...) NORVANE_PRINTF(4, 5);

// False when the sink that would take a line of this level drops it (the service's sink drops
// D and V): callers skip building costly arguments of lines nobody reads.
bool logWanted(const Logger& logger, int level);

// Stores the sink in the logger; on rootLogger also routes libevent's own messages here.
void setLogSink(Logger& logger, LogSink sink);

// Writes through the service sink with the tag "Norvane", sink installed or not.
void logDirect(int level, const char* format, ...) NORVANE_PRINTF(2, 3);

// Logs "ABORT: <message>" at level E on rootLogger and aborts the process.
[[noreturn]] void logAbort(const char* message);

// One line being assembled: caller-provided inline storage, moved to the heap when it does not fit.
struct LogLine {
  char* inlineStorage;
  size_t capacity;
  char* data;
  size_t length;

  LogLine(char* storage, size_t size) : inlineStorage(storage), capacity(size), data(storage), length(0) {}
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
};

constexpr size_t kLogLineStackSize = 2000;
constexpr size_t kLogLineHeapLimit = 1048576;

bool formatLogLine(LogLine& line, int level, const char* tag, const char* format, va_list args);
int serviceLogSink(int level, const char* tag, const char* format, va_list args);

// libevent's log callback, exposed for tests.
void libeventLogHook(int severity, const char* message);
