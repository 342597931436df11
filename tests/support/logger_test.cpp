/*
 * Checks what log calls write to stderr once the service sink is attached to the shared
 * rootLogger. The captured text is split by kPrefix into level, tag and message, and each part is
 * compared. The sink is global state, so the capture helper detaches it afterwards, and the test
 * that needs silence clears it first. The last tests cover messages and tags too long for their
 * storage.
 */
#include "support/logger.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// Runs fn with the service sink on rootLogger and returns what reached stderr.
template <typename Fn>
std::string captureWithSink(Fn fn) {
  setLogSink(rootLogger, serviceLogSink);
  testing::internal::CaptureStderr();
  fn();
  std::string out = testing::internal::GetCapturedStderr();
  setLogSink(rootLogger, nullptr);
  return out;
}

// Group 1 is the level letter and group 2 the tag, which may be empty. The match ends after the
// space, so dropping m[0].length() characters leaves the message and its newline.
const std::regex kPrefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \{0x[0-9a-f]+\}<([A-Z])>\[([^\]]*)\] )");

// formatLogLine takes a va_list; this wrapper lets a test call it with plain arguments and a
// LogLine of its own size.
bool formatInto(LogLine& line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = formatLogLine(line, LOG_E, "tag", format, args);
  va_end(args);
  return ok;
}

}  // namespace

TEST(Logger, LineCarriesTimeThreadLevelAndTag) {
  std::string out = captureWithSink([] { logInfo(loggerRoutePlan, "generated routes count = %d", 7); });
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, kPrefix)) << out;
  EXPECT_EQ(m[1], "I");
  EXPECT_EQ(m[2], "TqRoute");
  EXPECT_EQ(out.substr(m[0].length()), "generated routes count = 7\n");
}

TEST(Logger, DebugAndVerboseAreDropped) {
  std::string out = captureWithSink([] {
    logDebug(loggerClient, "debug %d", 1);
    logVerbose(loggerProxySocks, "verbose %d", 2);
  });
  EXPECT_EQ(out, "");
}

TEST(Logger, NamedLoggerIsSilentBeforeTheSinkButLogDirectIsNot) {
  setLogSink(rootLogger, nullptr);
  testing::internal::CaptureStderr();
  logError(loggerClient, "lost");
  logDirect(LOG_E, "root required\n");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("lost"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, kPrefix)) << out;
  EXPECT_EQ(m[2], "Norvane");
  // The message's own newline is followed by the sink's: an empty line.
  EXPECT_EQ(out.substr(m[0].length()), "root required\n\n");
}

// Severity 7 is none of libevent's, so it is logged as an error with a marked prefix.
TEST(Logger, RootLoggerHasEmptyTagAndLibeventSeveritiesMap) {
  struct Case {
    int severity;
    const char* level;
    const char* text;
  } cases[] = {
      {EVENT_LOG_MSG, "I", "event2: hello"},
      {EVENT_LOG_WARN, "W", "event2: hello"},
      {EVENT_LOG_ERR, "E", "event2: hello"},
      {7, "E", "event2(unknown): hello"},
  };
  for (const Case& c : cases) {
    std::string out = captureWithSink([&] { libeventLogHook(c.severity, "hello"); });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, kPrefix)) << out;
    EXPECT_EQ(m[1], c.level);
    EXPECT_EQ(m[2], "");
    EXPECT_EQ(out.substr(m[0].length()), std::string(c.text) + "\n");
  }
  EXPECT_EQ(captureWithSink([] { libeventLogHook(EVENT_LOG_DEBUG, "quiet"); }), "");
}

// 3000 characters come through whole, while 2 MiB leaves just the prefix and newline: the message
// is dropped, not cut.
TEST(Logger, LongMessagesMoveToTheHeapAndHugeOnesKeepOnlyThePrefix) {
  std::string big(3000, 'x');
  std::string out = captureWithSink([&] { logError(loggerClient, "%s", big.c_str()); });
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, kPrefix));
  EXPECT_EQ(out.substr(m[0].length()), big + "\n");

  std::string huge(2 * 1024 * 1024, 'y');
  out = captureWithSink([&] { logError(loggerClient, "%s", huge.c_str()); });
  ASSERT_TRUE(std::regex_search(out, m, kPrefix));
  EXPECT_EQ(out.substr(m[0].length()), "\n");
}

TEST(Logger, TagThatOverflowsTheStackLineWritesNothing) {
  std::string tag(1990, 't');
  std::string out = captureWithSink([&] { logTagged(rootLogger, LOG_E, tag.c_str(), "msg"); });
  EXPECT_EQ(out, "");

  char storage[16];
  LogLine line(storage, sizeof(storage));
  EXPECT_FALSE(formatInto(line, "x"));
  // The notice is cut to 15 characters plus the terminating zero, which exactly fills the 16
  // bytes.
  EXPECT_STREQ(line.data, "[logger_insuffi");
}
