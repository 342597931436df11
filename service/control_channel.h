// The control channel's inbound side without the socket: bytes in, complete lines out, each
// line applied to the client object and the route list builder. The process entry feeds it
// from the socket; tests and the fuzzer feed it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class Client;
class RoutePlan;

// What a line asks of the process, beyond storing settings.
class ControlActions {
 public:
  virtual ~ControlActions() = default;
  // "start": launch a session driver.
  virtual void startSession() = 0;
  // "status": write a status line.
  virtual void writeStatus() = 0;
  // "impl" with an unknown name: the process must end with status 1. The channel handles no
  // further line after this call.
  virtual void unknownImpl(const std::string& value) = 0;
};

class ControlChannel {
 public:
  // A line that has not ended after this many bytes is dropped (up to its line feed).
  static constexpr size_t kMaxLineBytes = 1u << 20;

  // routeLock, when given, is held while the route list builder is touched (the session driver
  // reads it from its own thread).
  ControlChannel(Client& client, RoutePlan& route, ControlActions& actions, std::mutex* routeLock = nullptr);

  // Appends received bytes and handles every complete line, in order.
  void feed(const char* data, size_t length);
  // Acts on one line (without its line feed).
  void handleLine(const std::string& line);

  // After "stop" (or a fatal "impl") every later byte is read and ignored.
  bool stopped() const { return stopped_; }
  bool fatal() const { return fatal_; }
  uint32_t routeCount() const { return routeCount_; }
  size_t pendingSize() const { return pending_.size(); }

 private:
  Client& client_;
  RoutePlan& route_;
  ControlActions& actions_;
  std::mutex* routeLock_;
  std::string pending_;
  size_t scanned_ = 0;       // bytes of pending_ already known to hold no line feed
  bool discarding_ = false;  // dropping an overlong line up to its line feed
  bool stopped_ = false;
  bool fatal_ = false;
  uint32_t routeCount_ = 0;
};
