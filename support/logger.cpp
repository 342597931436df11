/*
 * Passes a message up from its logger to the nearest one with a sink, and that sink alone receives
 * it; with none on the way, the message is dropped. serviceLogSink() has formatLogLine() build the
 * line and writes it to stderr. logDirect() calls that sink without any lookup, while libevent's
 * messages arrive through a callback that setLogSink() installs together with the root sink.
 */
#include "support/logger.h"

#include <event2/event.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/thread_id.h"

// Constant-initialised, so they exist before any static constructor of another file runs.
// The tags are the names the log has always shown for each part; they stay as they are, whatever
// the code calls the part today.
Logger rootLogger = {nullptr, nullptr, ""};
Logger loggerClient = {nullptr, &rootLogger, "TqClient"};
Logger loggerProxy = {nullptr, &rootLogger, "TqClientProxy"};
Logger loggerProxySocks = {nullptr, &rootLogger, "TqClientProxySocks"};
Logger loggerTunnel = {nullptr, &rootLogger, "TqClientVpn"};
Logger loggerDnsRelay = {nullptr, &rootLogger, "TqDnsProxy"};
Logger loggerNat64 = {nullptr, &rootLogger, "TqNetIpv6Nat64"};
Logger loggerRoutePlan = {nullptr, &rootLogger, "TqRoute"};

namespace {

void dispatch(Logger& logger, int level, const char* tag, const char* format, va_list args) {
  for (Logger* l = &logger; l != nullptr; l = l->parent) {
    // Acquire pairs with the release store in setLogSink(): a thread that sees a new sink also
    // sees everything written before it was installed.
    LogSink sink = __atomic_load_n(&l->sink, __ATOMIC_ACQUIRE);
    if (sink != nullptr) {
      sink(level, tag, format, args);
      // The walk has to end here, because a va_list that one sink has read cannot be handed to
      // another.
      return;
    }
  }
}

}  // namespace

bool logWanted(const Logger& logger, int level) {
  for (const Logger* l = &logger; l != nullptr; l = l->parent) {
    LogSink sink = __atomic_load_n(&l->sink, __ATOMIC_ACQUIRE);
    if (sink != nullptr) {
      // Only the service's own sink is known to drop D and V; any other sink is taken to want
      // every level.
      return sink != serviceLogSink || (level != LOG_D && level != LOG_V);
    }
  }
  return false;  // no sink: nothing is written
}

// A macro, since va_start has to run inside the variadic function itself.
#define NORVANE_LOG_BODY(level)            \
  va_list args;                            \
  va_start(args, format);                  \
  dispatch(logger, level, logger.name, format, args); \
  va_end(args)

void logDebug(Logger& logger, const char* format, ...) { NORVANE_LOG_BODY(LOG_D); }
void logVerbose(Logger& logger, const char* format, ...) { NORVANE_LOG_BODY(LOG_V); }
void logInfo(Logger& logger, const char* format, ...) { NORVANE_LOG_BODY(LOG_I); }
void logWarn(Logger& logger, const char* format, ...) { NORVANE_LOG_BODY(LOG_W); }
void logError(Logger& logger, const char* format, ...) { NORVANE_LOG_BODY(LOG_E); }

#undef NORVANE_LOG_BODY

void logTagged(Logger& logger, int level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  dispatch(logger, level, tag, format, args);
  va_end(args);
}

// The message is passed as an argument of %s, so a percent sign in it stays plain text.
void libeventLogHook(int severity, const char* message) {
  switch (severity) {
    case EVENT_LOG_DEBUG: logTagged(rootLogger, LOG_D, "", "event2: %s", message); break;
    case EVENT_LOG_MSG: logTagged(rootLogger, LOG_I, "", "event2: %s", message); break;
    case EVENT_LOG_WARN: logTagged(rootLogger, LOG_W, "", "event2: %s", message); break;
    case EVENT_LOG_ERR: logTagged(rootLogger, LOG_E, "", "event2: %s", message); break;
    default: logTagged(rootLogger, LOG_E, "", "event2(unknown): %s", message); break;
  }
}

void setLogSink(Logger& logger, LogSink sink) {
  __atomic_store_n(&logger.sink, sink, __ATOMIC_RELEASE);
  if (&logger == &rootLogger) {
    event_set_log_callback(libeventLogHook);
  }
}

void logDirect(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  serviceLogSink(level, "Norvane", format, args);
  va_end(args);
}

void logAbort(const char* message) {
  logTagged(rootLogger, LOG_E, "", "ABORT: %s", message);
  abort();
}

LogLine::~LogLine() {
  // Inline storage belongs to the caller; only a block that formatLogLine() took from the heap is
  // freed.
  if (data != inlineStorage) {
    free(data);
  }
}

// Writes the prefix, then tries the message, enlarging the buffer until it fits. True means the
// line is terminated and can be printed, though it may hold the prefix alone; on false
// serviceLogSink() prints nothing.
bool formatLogLine(LogLine& line, int level, const char* tag, const char* format, va_list args) {
  uint64_t tid = currentThreadId();
  if (line.capacity == 0) {
    return false;
  }
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) {
    return false;
  }
  char stamp[80];
  size_t stampLength = strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  if (stampLength == 0) {
    return false;
  }
  int prefix = snprintf(line.data, line.capacity, "%s {0x%x}<%c>[%s] ", stamp,
                        static_cast<unsigned>(tid & 0xffffffffu), level, tag ? tag : "");
  // snprintf returns the length it needed without the terminator, so a result equal to the
  // capacity already means a cut prefix.
  if (prefix < 0 || static_cast<size_t>(prefix) >= line.capacity) {
    static const char kMarker[] = "[logger_insufficient_buffer]";
    size_t n = strlen(kMarker);
    // The capacity is at least 1 here, as zero returned early, so the subtraction cannot wrap.
    if (n > line.capacity - 1) {
      n = line.capacity - 1;
    }
    memcpy(line.data, kMarker, n);
    line.data[n] = '\0';
    line.length = n;
    return false;
  }
  line.length = static_cast<size_t>(prefix);
  if (line.capacity > kLogLineHeapLimit - 1) {
    line.data[line.length] = '\0';
    return true;
  }
  for (;;) {
    size_t room = line.capacity - line.length;
    va_list copy;
    // vsnprintf uses up the list it reads and a second round needs the arguments again, so each
    // round gets a copy.
    va_copy(copy, args);
    int n = vsnprintf(line.data + line.length, room, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < room) {
      line.length += static_cast<size_t>(n);
      line.data[line.length] = '\0';
      return true;
    }
    // The extra byte is for the terminator. With a 50-byte prefix and n = 3000 the new capacity is
    // 3051, and the next round fits exactly.
    size_t newRoom = n < 0 ? room * 2 : static_cast<size_t>(n) + 1;
    size_t newCapacity = line.length + newRoom;
    if (newCapacity >= kLogLineHeapLimit) {
      // Too long to be worth writing: keep the prefix alone.
      line.data[line.length] = '\0';
      return true;
    }
    char* block;
    if (line.data == line.inlineStorage) {
      block = static_cast<char*>(malloc(newCapacity));
      if (block == nullptr) {
        line.data[line.length] = '\0';
        return true;
      }
      // Inline storage cannot be reallocated, so the first growth copies it, prefix included. The
      // new block is larger than the old capacity because newRoom exceeds room.
      memcpy(block, line.data, line.capacity);
    } else {
      block = static_cast<char*>(realloc(line.data, newCapacity));
      // After a failed realloc the old block is still valid and still owned by line, so the prefix
      // can be kept and the destructor frees it.
      if (block == nullptr) {
        line.data[line.length] = '\0';
        return true;
      }
    }
    line.data = block;
    line.capacity = newCapacity;
  }
}

int serviceLogSink(int level, const char* tag, const char* format, va_list args) {
  if (level == LOG_D || level == LOG_V) {
    return 0;
  }
  char storage[kLogLineStackSize];
  LogLine line(storage, sizeof(storage));
  if (formatLogLine(line, level, tag, format, args)) {
    fprintf(stderr, "%s\n", line.data);
  }
  return 0;
}
