// The control channel's line handling, driven without a socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "hostnet/route/route_plan.h"
#include "service/control_channel.h"

namespace {

// Feeds raw bytes to a control channel and checks what they change: fields of the client, the
// route plan, the calls recorded through the actions interface, or text on the error stream. The
// recorder turns each callback into a string in one vector, so a test can compare both which
// actions ran and their order. The fixture wires these objects to one channel, and GoogleTest
// builds a new fixture for each test. Within a test, state carries over from one send to the next,
// so later expectations depend on earlier input.
class Recorder : public ControlActions {
 public:
  void startSession() override { events.push_back("start"); }
  void writeStatus() override { events.push_back("status"); }
  void unknownImpl(const std::string& value) override { events.push_back("impl:" + value); }
  std::vector<std::string> events;
};

class ControlChannelTest : public ::testing::Test {
 protected:
  // The size is passed explicitly, so zero bytes inside the string reach the channel too.
  void send(const std::string& bytes) { channel.feed(bytes.data(), bytes.size()); }
  // Runs bytes and returns what the channel wrote to the error stream.
  std::string sendCapturingErrors(const std::string& bytes) {
    ::testing::internal::CaptureStderr();
    // Bytes must be fed between starting and collecting the capture; GoogleTest allows only one
    // stderr capture at a time.
    send(bytes);
    return ::testing::internal::GetCapturedStderr();
  }

  Client client;
  RoutePlan route;
  Recorder actions;
  // Stays below the three members it is built from, because members are initialised in declaration
  // order.
  ControlChannel channel{client, route, actions};
};

TEST_F(ControlChannelTest, SettingsAreStoredAsReceived) {
  // Only the first space separates key from value, so " bob " keeps its outer spaces. The port
  // takes the leading digits: 8443abc gives 8443.
  send("serverAddress 10.0.0.1 extra\nuserName  bob \npassword p w\nclientSite s\nclientVersion v\n"
       "clientUniqueId u\nosDeviceIdMap m\nclientExtra e\nserverPort 8443abc\nnetworkLock on\n");
  EXPECT_EQ(client.serverAddress, "10.0.0.1 extra");
  EXPECT_EQ(client.userName, " bob ");
  EXPECT_EQ(client.password, "p w");
  EXPECT_EQ(client.clientSite, "s");
  EXPECT_EQ(client.clientVersion, "v");
  EXPECT_EQ(client.clientUniqueId, "u");
  EXPECT_EQ(client.osDeviceIdMap, "m");
  EXPECT_EQ(client.clientExtra, "e");
  EXPECT_EQ(client.serverPort.load(), 8443);
  EXPECT_TRUE(client.networkLock.load());

  // A bare key overwrites the earlier value with empty or 0, and "On" turns the lock off because
  // the match is case-sensitive.
  send("serverAddress\nserverPort\nnetworkLock On\nuserName\n");
  EXPECT_EQ(client.serverAddress, "");
  EXPECT_EQ(client.serverPort.load(), 0);
  EXPECT_FALSE(client.networkLock.load());
  EXPECT_EQ(client.userName, "");
  EXPECT_TRUE(actions.events.empty());
}

TEST_F(ControlChannelTest, BlockIpv6Setting) {
  EXPECT_EQ(client.blockIpv6.load(), -1);  // never sent: the default for the mode applies
  // Order matters: "On" follows "on", so -1 there shows that a bad value resets the setting
  // instead of leaving the previous 1.
  const std::pair<const char*, int> cases[] = {
      {"blockIpv6 off", 0}, {"blockIpv6 on", 1}, {"blockIpv6 On", -1}, {"blockIpv6 off", 0},
      {"blockIpv6", -1},    {"blockIpv6 on", 1}, {"blockIpv6 ", -1},   {"blockIpv6 on\r", -1},
  };
  for (const auto& c : cases) {
    std::string errors = sendCapturingErrors(std::string(c.first) + "\n");
    EXPECT_EQ(client.blockIpv6.load(), c.second) << c.first;
    // A value that is neither "on" nor "off" is reported, not taken for "off".
    EXPECT_EQ(errors.find("expected on or off, the default applies") != std::string::npos, c.second == -1) << c.first;
  }
  EXPECT_TRUE(actions.events.empty());
}

TEST_F(ControlChannelTest, ImplementationNames) {
  const std::pair<const char*, int> cases[] = {
      {"impl proxy-tun\n", 1}, {"impl proxy-global\n", 2}, {"impl vpn\n", 0}, {"impl proxy-socks\n", 2}, {"impl\n", 2}};
  for (const auto& c : cases) {
    send(c.first);
    EXPECT_EQ(client.implType.load(), c.second) << c.first;
  }
  EXPECT_TRUE(actions.events.empty());

  // The unknown name makes the channel fatal, so status and start are skipped although they arrive
  // in the same chunk.
  std::string errors = sendCapturingErrors("impl foo\nstatus\nstart\n");
  EXPECT_NE(errors.find("unknown impl: foo"), std::string::npos);
  EXPECT_EQ(actions.events, (std::vector<std::string>{"impl:foo"}));
  EXPECT_TRUE(channel.fatal());
  send("status\n");
  EXPECT_EQ(actions.events.size(), 1u);
}

TEST_F(ControlChannelTest, RouteLinesAndCounting) {
  send("routeMode i\nroute\nroute \nroute 10.0.0.0 255.0.0.0\nroute 8.8.8.8/32\n");
  EXPECT_EQ(route.mode, 1);
  EXPECT_EQ(route.includeLines, "10.0.0.0 255.0.0.0\n8.8.8.8/32\n");
  EXPECT_EQ(channel.routeCount(), 3u);  // "route " alone counts, "route" does not

  // An unknown mode changes neither the mode nor the routes collected so far.
  send("routeMode x\n");
  EXPECT_EQ(route.mode, 1);
  EXPECT_EQ(route.includeLines, "10.0.0.0 255.0.0.0\n8.8.8.8/32\n");
  // Switching mode clears the include lines, but the count runs on: 3 earlier routes plus this one
  // give 4.
  send("routeMode e\nroute 1.2.3.0/24\n");
  EXPECT_EQ(route.mode, 2);
  EXPECT_EQ(route.includeLines, "");
  EXPECT_EQ(route.excludeLines, "1.2.3.0/24\n");
  EXPECT_EQ(channel.routeCount(), 4u);
}

TEST_F(ControlChannelTest, BadCommandsAreLoggedAndIgnored) {
  // Only a newline ends a line and only a space ends the key, so a trailing carriage return or a
  // tab becomes part of an unknown command.
  std::string errors = sendCapturingErrors("start\r\n\nStatus\nserverAddress\t1.2.3.4\n");
  EXPECT_NE(errors.find("bad cmd = start\r"), std::string::npos);
  EXPECT_NE(errors.find("bad cmd = \n"), std::string::npos);
  EXPECT_NE(errors.find("bad cmd = Status"), std::string::npos);
  EXPECT_NE(errors.find("bad cmd = serverAddress\t1.2.3.4"), std::string::npos);
  EXPECT_TRUE(actions.events.empty());
  EXPECT_EQ(client.serverAddress, "");
}

TEST_F(ControlChannelTest, LinesAcrossAndWithinReceives) {
  const std::string stream = "serverPort 1\nstatus\nstart\nserverPort 2\nstatus\n";
  for (char c : stream) {
    send(std::string(1, c));
  }
  EXPECT_EQ(actions.events, (std::vector<std::string>{"status", "start", "status"}));
  EXPECT_EQ(client.serverPort.load(), 2);
  EXPECT_EQ(channel.pendingSize(), 0u);

  // The complete line takes effect at once, while "stat" waits in the buffer until "us" and a
  // newline finish it.
  send("serverPort 3\nstat");
  EXPECT_EQ(client.serverPort.load(), 3);
  EXPECT_EQ(actions.events.size(), 3u);
  send("us\n");
  EXPECT_EQ(actions.events.size(), 4u);
}

TEST_F(ControlChannelTest, NothingIsHandledAfterStop) {
  // Stop cuts off the rest of its own chunk, settings included, which is why the port is still 0
  // at the end.
  send("status\nstop\nstatus\nserverPort 9\n");
  EXPECT_EQ(actions.events, (std::vector<std::string>{"status"}));
  EXPECT_TRUE(channel.stopped());
  send("start\nstatus\n");
  EXPECT_EQ(actions.events.size(), 1u);
  EXPECT_EQ(client.serverPort.load(), 0);
}

TEST_F(ControlChannelTest, LineEndsAtAZeroByte) {
  // The length of 29 is needed because building the string from the literal alone would end at the
  // first zero byte. Each line is cut at its zero byte, so the port line has no value left.
  send(std::string("status\0ignored\nserverPort\0 5\n", 29));
  EXPECT_EQ(actions.events, (std::vector<std::string>{"status"}));
  EXPECT_EQ(client.serverPort.load(), 0);
}

TEST_F(ControlChannelTest, OverlongLineIsDroppedUpToItsEnd) {
  std::string chunk(64 * 1024, 'a');
  std::string errors;
  // The <= makes the total sent exceed the limit, without any newline among the bytes.
  for (size_t sent = 0; sent <= ControlChannel::kMaxLineBytes; sent += chunk.size()) {
    errors += sendCapturingErrors(chunk);
  }
  EXPECT_NE(errors.find("ctl line too long"), std::string::npos);
  EXPECT_LE(channel.pendingSize(), ControlChannel::kMaxLineBytes);
  // The first newline ends the discarded line, so neither this chunk nor "tail" is reported as a
  // bad command, and normal handling resumes with status.
  errors = sendCapturingErrors(chunk + "tail\nstatus\nserverPort 7\n");
  EXPECT_EQ(errors.find("bad cmd"), std::string::npos);
  EXPECT_EQ(actions.events, (std::vector<std::string>{"status"}));
  EXPECT_EQ(client.serverPort.load(), 7);
  EXPECT_EQ(channel.pendingSize(), 0u);
}

}  // namespace
