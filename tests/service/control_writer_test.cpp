// The control channel's outbound queue: never blocks, merges unread status lines, keeps warn
// and socks lines, stays bounded, and what the application reads is whole lines in order.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service/control_writer.h"

namespace {

using Kind = ControlWriter::Kind;

class ControlWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    int small = 4096;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int service() const { return fds_[0]; }
  // Status lines until the socket stops taking them (the application is not reading).
  void fillUntilQueued() {
    for (int i = 0; i < 100000 && !writer.pending(); ++i) {
      ASSERT_TRUE(writer.write(service(), Kind::Status, "status " + std::to_string(i) + ",0,200,,,\n"));
    }
    ASSERT_TRUE(writer.pending());
  }
  // The application reads again: everything the service wrote, as lines.
  std::vector<std::string> readAll() {
    std::string text;
    char buffer[65536];
    for (int round = 0; round < 100000; ++round) {
      ssize_t n = recv(fds_[1], buffer, sizeof(buffer), 0);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
        continue;
      }
      EXPECT_TRUE(writer.flush(service()));
      if (!writer.pending() && recv(fds_[1], buffer, 1, MSG_PEEK) < 0) break;
    }
    EXPECT_FALSE(writer.pending());
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at));
    }
    EXPECT_EQ(at, text.size()) << "the stream ends with a whole line";
    return lines;
  }

  int fds_[2] = {-1, -1};
  ControlWriter writer;
};

TEST_F(ControlWriterTest, UnreadStatusLinesMergeIntoTheNewestBehindWarnAndSocksLines) {
  fillUntilQueued();
  ASSERT_TRUE(writer.write(service(), Kind::Other, "socks 127.0.0.1:1080\n"));
  ASSERT_TRUE(writer.write(service(), Kind::Status, "status old,0,200,,,\n"));
  ASSERT_TRUE(writer.write(service(), Kind::Other, "warn LocalDnsServerFailed\n"));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(writer.write(service(), Kind::Status, "status newest" + std::to_string(i) + ",0,200,,,\n"));
  }
  // At most: the line that had started to go out, the two kept lines, one status line.
  EXPECT_LE(writer.pendingLines(), 4u);

  std::vector<std::string> lines = readAll();
  ASSERT_GE(lines.size(), 3u);
  size_t n = lines.size();
  EXPECT_EQ(lines[n - 3], "socks 127.0.0.1:1080");
  EXPECT_EQ(lines[n - 2], "warn LocalDnsServerFailed");
  EXPECT_EQ(lines[n - 1], "status newest999,0,200,,,");
  // What was read before the queue is the sequence written, without gaps or torn lines.
  for (size_t i = 0; i + 3 < n; ++i) {
    EXPECT_EQ(lines[i], "status " + std::to_string(i) + ",0,200,,,") << i;
  }
  EXPECT_EQ(writer.droppedLines(), 0u);
}

TEST_F(ControlWriterTest, QueueIsBoundedAndDropsTheOldestLines) {
  fillUntilQueued();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(writer.write(service(), Kind::Other, "socks 127.0.0.1:" + std::to_string(i) + "\n"));
  }
  EXPECT_LE(writer.pendingLines(), ControlWriter::kMaxPendingLines);
  EXPECT_GT(writer.droppedLines(), 0u);
  std::vector<std::string> lines = readAll();
  // The newest lines survive, in the order written.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "socks 127.0.0.1:199");
  int previous = -1;
  for (const std::string& line : lines) {
    if (line.rfind("socks ", 0) != 0) continue;
    int port = std::stoi(line.substr(line.find(':') + 1));
    EXPECT_GT(port, previous);
    previous = port;
  }
}

TEST_F(ControlWriterTest, AClosedOrMissingChannelIsAFailure) {
  EXPECT_FALSE(writer.write(-1, Kind::Status, "status 0,0,0,,,\n"));
  fillUntilQueued();
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_FALSE(writer.write(service(), Kind::Other, "socks 127.0.0.1:1080\n"));
  EXPECT_FALSE(writer.pending()) << "nothing waits for a channel that is gone";
}

// The control thread and the driver write at once while the application reads slowly.
TEST_F(ControlWriterTest, TwoWritersNeverTearALine) {
  std::atomic<bool> done{false};
  std::vector<std::string> lines;
  std::thread reader([&] {
    std::string text;
    char buffer[1024];
    while (!done.load() || writer.pending()) {
      ssize_t n = recv(fds_[1], buffer, sizeof(buffer), 0);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else {
        writer.flush(service());
        usleep(100);
      }
    }
    for (ssize_t n; (n = recv(fds_[1], buffer, sizeof(buffer), 0)) > 0;) text.append(buffer, static_cast<size_t>(n));
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at));
    }
  });
  auto writerThread = [&](const char* who) {
    for (int i = 0; i < 2000; ++i) {
      EXPECT_TRUE(writer.write(service(), Kind::Status, std::string("status ") + who + std::to_string(i) + ",0,200,,,\n"));
    }
  };
  std::thread a(writerThread, "a");
  std::thread b(writerThread, "b");
  a.join();
  b.join();
  done = true;
  reader.join();
  ASSERT_FALSE(lines.empty());
  int lastA = -1, lastB = -1;
  for (const std::string& line : lines) {
    ASSERT_EQ(line.rfind("status ", 0), 0u) << line;
    ASSERT_EQ(line.substr(line.size() - 9), ",0,200,,,") << line;
    int i = std::stoi(line.substr(8));
    int& last = line[7] == 'a' ? lastA : lastB;
    EXPECT_GT(i, last) << "each writer's lines keep their order";
    last = i;
  }
  // Unread status lines give way to newer ones from either thread, never to older ones: the
  // last line read is the last one written by one of the two.
  EXPECT_TRUE(lines.back() == "status a1999,0,200,,," || lines.back() == "status b1999,0,200,,,") << lines.back();
}

}  // namespace
