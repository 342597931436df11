// The control channel's outbound side. Lines are written without ever blocking the caller
// (the control thread or the session driver): what the socket does not take at once waits in
// a queue, flushed by the next write or by the control thread when the socket has room.
// While the application is not reading, only the newest waiting status line is kept (each
// one is a full snapshot); warn and socks lines are kept before any status line is given up,
// and the queue is bounded. The lines the application does read keep the order they were
// written in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

class ControlWriter {
 public:
  enum class Kind { Status, Other };
  // Waiting lines beyond this many (after status lines were merged) drop the oldest one.
  static constexpr size_t kMaxPendingLines = 64;

  // Writes or queues one whole line. False when the channel failed (the socket is gone or
  // closed, or refused the bytes); the line is then dropped with everything waiting.
  bool write(int fd, Kind kind, const std::string& line);
  // Writes what the socket takes of the waiting lines. False when the channel failed.
  bool flush(int fd);
  // Keeps flushing while lines wait and the socket takes them, for at most limitMs.
  bool flushFor(int fd, int limitMs);

  bool pending() const;
  size_t pendingLines() const;
  size_t droppedLines() const;

 private:
  struct Entry {
    Kind kind;
    std::string text;
    size_t sent = 0;  // bytes of text already written (only the head of the queue)
  };
  // Called with lock_ held. The result of one non-blocking send: >0 bytes, 0 would block, -1 failed.
  static ssize_t sendSome(int fd, const char* data, size_t length);
  bool flushLocked(int fd);
  void enqueueLocked(Kind kind, const std::string& line, size_t sent);

  mutable std::mutex lock_;
  std::deque<Entry> queue_;
  size_t dropped_ = 0;
  bool dropLogged_ = false;  // one log line per stretch of unread output
};
