// A transport that records what the client asks of it and runs test hooks.
#pragma once

#include <event2/event.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/transport.h"
#include "nat64/nat64_detector.h"

class FakeTransport : public Transport {
 public:
  explicit FakeTransport(TransportHost& owner) : Transport(owner) {}
  void devInput(const uint8_t* packet, size_t length) override { packets.emplace_back(packet, packet + length); }
  void onTimer() override {
    ++timerCalls;
    if (timerHook) timerHook();
  }
  bool startTransport() override {
    ++startCalls;
    if (startHook) startHook();
    return startResult;
  }
  void implClean() override { ++cleanCalls; }
  void onDevReady() override {
    ++devReadyCalls;
    if (devReadyHook) devReadyHook();
  }
  void sendOff() override { ++sendOffCalls; }
  void onAuthenticated() override { ++authenticatedCalls; }

  bool startResult = true;
  int startCalls = 0;
  int timerCalls = 0;
  int cleanCalls = 0;
  int devReadyCalls = 0;
  int sendOffCalls = 0;
  int authenticatedCalls = 0;
  std::vector<std::vector<uint8_t>> packets;
  std::function<void()> startHook;
  std::function<void()> timerHook;
  std::function<void()> devReadyHook;
};

// A client's transport factory that hands out FakeTransports and remembers the last.
struct FakeTransportFactory {
  static std::shared_ptr<FakeTransport>& last() {
    static std::shared_ptr<FakeTransport> transport;
    return transport;
  }
  static int& lastImplType() {
    static int implType = -1;
    return implType;
  }
  static std::shared_ptr<Transport> make(TransportHost& host, int implType) {
    last() = std::make_shared<FakeTransport>(host);
    lastImplType() = implType;
    return last();
  }
};

// A NAT64 detector over an IPv4-only resolver: detection settles at once, without the network.
// A fixture declares it before the client it is given to.
class IsolatedNat64 : public Nat64Detector {
 public:
  IsolatedNat64() : Nat64Detector(ipv4Only()) {}

 private:
  static Nat64Resolver ipv4Only() {
    Nat64Resolver resolver;
    resolver.systemDnsServers = []() { return std::vector<std::string>{"192.0.2.53"}; };
    resolver.resolveHost = [](const std::string&) { return std::vector<std::string>(); };
    return resolver;
  }
};

// A session without the outside world: the given detector, fake transports, and short slices.
// undoIsolation forgets the last fake transport.
inline void isolateSession(Client& client, Nat64Detector& nat64) {
  client.nat64 = &nat64;
  client.transportFactory = &FakeTransportFactory::make;
  client.sliceTiming = SliceTiming{10, 10};
}

inline void undoIsolation() { FakeTransportFactory::last().reset(); }

// Runs fn on the client's event loop as soon as it next runs.
inline void runOnLoop(Client& client, std::function<void()> fn) {
  struct Box {
    std::function<void()> fn;
  };
  Box* box = new Box{std::move(fn)};
  event_base_once(
      client.eventBase, -1, EV_TIMEOUT,
      [](evutil_socket_t, short, void* argument) {
        Box* b = static_cast<Box*>(argument);
        b->fn();
        delete b;
      },
      box, nullptr);
}
