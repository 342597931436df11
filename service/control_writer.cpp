/*
 * Sends text lines over a socket without blocking and keeps what the socket does not take. A write
 * first flushes the queue; only if that empties it does the new line go out directly, and whatever
 * stays unsent is queued with the count of its bytes already gone. The queue, the drop count and
 * the log flag are shared under lock_, and a failed send empties the queue.
 */
#include "service/control_writer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "support/clock.h"
#include "support/logger.h"

ssize_t ControlWriter::sendSome(int fd, const char* data, size_t length) {
  int flags = MSG_DONTWAIT;
#ifdef MSG_NOSIGNAL
  // Without this flag, a send to a closed peer would raise SIGPIPE, which ends the process by
  // default; with it the call fails and the result is -1.
  flags |= MSG_NOSIGNAL;
#endif
  for (;;) {
    ssize_t n = send(fd, data, length, flags);
    if (n > 0) {
      return n;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return 0;
    }
    return -1;  // an error, or a socket that took nothing
  }
}

bool ControlWriter::flushLocked(int fd) {
  while (!queue_.empty()) {
    Entry& head = queue_.front();
    ssize_t n = sendSome(fd, head.text.data() + head.sent, head.text.size() - head.sent);
    if (n < 0) {
      queue_.clear();
      return false;
    }
    if (n == 0) {
      return true;  // the application is not reading; try again later
    }
    head.sent += static_cast<size_t>(n);
    if (head.sent == head.text.size()) {
      queue_.pop_front();
    }
  }
  // The backlog is gone, so the next overflow is logged again.
  dropLogged_ = false;
  return true;
}

void ControlWriter::enqueueLocked(Kind kind, const std::string& line, size_t sent) {
  if (kind == Kind::Status) {
    // An older status line that has not started to go out is superseded by this one.
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->kind == Kind::Status && it->sent == 0) {
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  queue_.push_back(Entry{kind, line, sent});
  while (queue_.size() > kMaxPendingLines) {
    // Drop the oldest line that has not started to go out (a started one must be completed).
    auto victim = queue_.begin();
    // Only the head can be partly sent, and at least 65 entries are queued here, so a second one
    // exists. With 10 bytes of the head sent, the second line is erased and the head is finished
    // later.
    if (victim->sent > 0) {
      ++victim;
    }
    queue_.erase(victim);
    ++dropped_;
    if (!dropLogged_) {
      dropLogged_ = true;
      logDirect(LOG_W, "ctl sock not read: %zu lines waiting, the oldest dropped", queue_.size());
    }
  }
}

bool ControlWriter::write(int fd, Kind kind, const std::string& line) {
  if (fd < 0) {
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (!flushLocked(fd)) {
    return false;
  }
  size_t sent = 0;
  // Sending now while older lines wait would overtake them, or land in the middle of a half-sent
  // one.
  if (queue_.empty()) {
    while (sent < line.size()) {
      ssize_t n = sendSome(fd, line.data() + sent, line.size() - sent);
      if (n < 0) {
        return false;
      }
      if (n == 0) {
        break;
      }
      sent += static_cast<size_t>(n);
    }
    if (sent == line.size()) {
      return true;
    }
  }
  enqueueLocked(kind, line, sent);
  return true;
}

bool ControlWriter::flush(int fd) {
  if (fd < 0) {
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  return flushLocked(fd);
}

bool ControlWriter::flushFor(int fd, int limitMs) {
  int64_t end = nowMs() + limitMs;
  for (;;) {
    if (!flush(fd)) {
      return false;
    }
    int64_t left = end - nowMs();
    if (!pending() || left <= 0) {
      return true;
    }
    // The lock is not held during this wait, so other threads can still write. The result of poll
    // is not needed: the next flush finds out whether the socket has room or has failed.
    pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left));
  }
}

bool ControlWriter::pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  return !queue_.empty();
}

size_t ControlWriter::pendingLines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

size_t ControlWriter::droppedLines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dropped_;
}
