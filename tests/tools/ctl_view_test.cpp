// norvane-ctl's view of the service: status lines read back, human units, JSON events, the live
// view's text and the exit status of a run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/ctl/ctl_view.h"

namespace {

TEST(CtlStatusLine, ParsesFieldsAndRefusesOthers) {
  StatusLine s;
  ASSERT_TRUE(parseStatusLine("status 12,34,200,retriable,net,a, detail, with commas", &s));
  EXPECT_EQ(s.rxBytes, 12);
  EXPECT_EQ(s.txBytes, 34);
  EXPECT_EQ(s.state, 200);
  EXPECT_TRUE(s.retriable);
  EXPECT_EQ(s.reason, "net");
  EXPECT_EQ(s.detail, "a, detail, with commas");
  ASSERT_TRUE(parseStatusLine("status 0,0,0,,,", &s));
  EXPECT_EQ(s.state, 0);
  EXPECT_FALSE(s.retriable);
  EXPECT_EQ(s.reason, "");

  for (const char* bad : {"status 1,2,3,,", "socks 127.0.0.1:1080", "status x,2,3,,,", "status 1,2,,,,",
                          "status 99999999999999999999,2,3,,,", "status 1,2,9999999999,,,", "Status 1,2,3,,,"}) {
    EXPECT_FALSE(parseStatusLine(bad, &s)) << bad;
  }
}

TEST(CtlHumanUnits, BytesRatesDurations) {
  struct Case {
    int64_t bytes;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{-5, "0 B"},
                                         {0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KiB"},
                                         {1536, "1.5 KiB"},
                                         {1048524, "1023.9 KiB"},
                                         {1048535, "1.0 MiB"},  // 1023.96 KiB does not print as 1024.0 KiB
                                         {5LL * 1024 * 1024 * 1024, "5.0 GiB"},
                                         {INT64_MAX, "8.0 EiB"}}) {
    EXPECT_EQ(humanBytes(c.bytes), c.text) << c.bytes;
  }
  EXPECT_EQ(humanRate(0), "0 B/s");
  EXPECT_EQ(humanRate(-3), "0 B/s");
  EXPECT_EQ(humanRate(2.5 * 1024 * 1024), "2.5 MiB/s");
  EXPECT_EQ(humanDuration(0), "0:00:00");
  EXPECT_EQ(humanDuration(3725), "1:02:05");
  EXPECT_EQ(humanDuration(2 * 86400 + 3 * 3600 + 4 * 60 + 5), "2d 03:04:05");
}

TEST(CtlJson, EscapesAndRepairsText) {
  EXPECT_EQ(jsonString("plain"), "\"plain\"");
  EXPECT_EQ(jsonString("a\"b\\c\n\x01\x7f"), "\"a\\\"b\\\\c\\u000a\\u0001\\u007f\"");
  EXPECT_EQ(jsonString("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"");
  // Bytes that are not UTF-8: a lone continuation, a cut sequence, an overlong form, a surrogate.
  EXPECT_EQ(jsonString("a\x80z"), "\"a\\ufffdz\"");
  EXPECT_EQ(jsonString("a\xe2\x82"), "\"a\\ufffd\\ufffd\"");
  EXPECT_EQ(jsonString("\xc0\xaf"), "\"\\ufffd\\ufffd\"");
  EXPECT_EQ(jsonString("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");
}

// Server-controlled texts reach the terminal: no control character of either set gets through
// (C1 CSI and OSC as UTF-8, and as the single bytes an 8-bit terminal reads), other text does.
TEST(CtlPrintable, ControlCharactersBecomeQuestionMarks) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"plain caf\xc3\xa9 \xe2\x82\xac", "plain caf\xc3\xa9 \xe2\x82\xac"},
      {"a\x1b[2Jb\x07\x7f", "a?[2Jb??"},
      {"\xc2\x9b" "31m red", "?31m red"},            // U+009B CSI
      {"\xc2\x9d" "0;title\xc2\x9c", "?0;title?"},  // U+009D OSC ... U+009C ST
      {"\xc2\x80\xc2\x9f\xc2\xa0", "??\xc2\xa0"},     // both ends of C1; U+00A0 is text
      {"\x9b" "31m \xc2", "?31m ?"},                  // a lone byte; a cut sequence
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(CtlJson, OneObjectPerEvent) {
  StatusLine s;
  ASSERT_TRUE(parseStatusLine("status 5,6,0,,auth.password,wrong \"pw\"", &s));
  EXPECT_EQ(jsonStatusEvent(s, 1700000000123),
            "{\"event\":\"status\",\"time\":1700000000.123,\"state\":0,\"stateName\":\"stopped\",\"rxBytes\":5,"
            "\"txBytes\":6,\"retriable\":false,\"reason\":\"auth.password\",\"detail\":\"wrong \\\"pw\\\"\"}");
  EXPECT_EQ(jsonSocksEvent("127.0.0.1:1080", 1000),
            "{\"event\":\"socks\",\"time\":1.000,\"endpoint\":\"127.0.0.1:1080\",\"host\":\"127.0.0.1\",\"port\":1080}");
  EXPECT_EQ(jsonSocksEvent("garbage", 1000), "{\"event\":\"socks\",\"time\":1.000,\"endpoint\":\"garbage\"}");
  EXPECT_EQ(jsonWarnEvent("LocalDnsServerFailed", 2500),
            "{\"event\":\"warn\",\"time\":2.500,\"text\":\"LocalDnsServerFailed\"}");
  EXPECT_EQ(jsonExitEvent(4, 0, s, 3000),
            "{\"event\":\"exit\",\"time\":3.000,\"status\":4,\"meaning\":\"authentication failed\",\"serviceStatus\":0,"
            "\"reason\":\"auth.password\",\"detail\":\"wrong \\\"pw\\\"\"}");
  EXPECT_NE(jsonExitEvent(3, -1, StatusLine(), 0).find("\"serviceStatus\":null"), std::string::npos);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(CtlLiveView, StateRatesTimeAndLastStop) {
  LiveView view;
  view.setTitle("10.0.0.1:7443, proxy-socks");
  std::string text = joined(view.render(0, 200));
  EXPECT_NE(text.find("state           starting"), std::string::npos) << text;

  StatusLine s;
  parseStatusLine("status 0,0,100,,,", &s);
  view.onStatus(s, 1000);
  parseStatusLine("status 1000,500,200,,,", &s);
  view.onStatus(s, 2000);
  view.onSocks("127.0.0.1:1080");
  parseStatusLine("status 3098152,1024500,200,,,", &s);  // +3 MiB and +1000 KiB over 1 s
  view.onStatus(s, 3000);
  EXPECT_DOUBLE_EQ(view.rxRate(), 3097152.0);
  text = joined(view.render(3000 + 65000, 200));
  EXPECT_NE(text.find("10.0.0.1:7443, proxy-socks"), std::string::npos);
  EXPECT_NE(text.find("connected (200)"), std::string::npos) << text;
  EXPECT_NE(text.find("time connected  0:01:06"), std::string::npos) << text;  // since the first 200
  EXPECT_NE(text.find("receive         3.0 MiB/s     total 3.0 MiB"), std::string::npos) << text;
  EXPECT_NE(text.find("send            1000.0 KiB/s  total 1000.5 KiB"), std::string::npos) << text;
  EXPECT_NE(text.find("socks           127.0.0.1:1080"), std::string::npos) << text;
  EXPECT_NE(text.find("last stop       -"), std::string::npos) << text;

  // A sample closer than a second keeps the old rate; a held-back stop shows while connected.
  parseStatusLine("status 3098152,1024500,200,,net,link lost", &s);
  view.onStatus(s, 3300);
  EXPECT_DOUBLE_EQ(view.rxRate(), 3097152.0);
  text = joined(view.render(3300, 200));
  EXPECT_NE(text.find("last stop       net: link lost (final)"), std::string::npos) << text;

  // The end of the session: no time connected, the reason with its detail, escape bytes defused.
  parseStatusLine("status 3098152,1024500,0,retriable,timeout,keep alive \x1b[31mtimeout", &s);
  view.onStatus(s, 5000);
  view.onLog("2026-12-15 10:00:00 {0x1}<E>[Norvane] ctl sock closed");
  text = joined(view.render(5000, 200));
  EXPECT_NE(text.find("time connected  -"), std::string::npos) << text;
  EXPECT_NE(text.find("last stop       timeout: keep alive ?[31mtimeout (retriable)"), std::string::npos) << text;
  EXPECT_NE(text.find("service log     ctl sock closed"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);

  // Counters that start again (a new session) give no negative rate.
  parseStatusLine("status 10,10,100,,,", &s);
  view.onStatus(s, 7000);
  EXPECT_EQ(view.rxRate(), 0);
}

TEST(CtlLiveView, LinesFitTheWidth) {
  LiveView view;
  view.setTitle(std::string("\xc3\xa9", 2) + std::string(300, 'x'));
  for (int width : {1, 10, 40}) {
    for (const std::string& line : view.render(0, width)) {
      int columns = 0;
      for (unsigned char c : line) columns += (c & 0xc0) != 0x80;
      EXPECT_LE(columns, width) << line;
    }
  }
  EXPECT_EQ(fitWidth("\xc3\xa9\xc3\xa9x", 2), "\xc3\xa9\xc3\xa9");  // a character is never cut in half
  EXPECT_EQ(fitWidth("abc", 0), "");
}

TEST(CtlExitStatus, HowTheRunEnded) {
  auto ended = [](const char* reason, bool everConnected) {
    RunOutcome o;
    o.serviceConnected = true;
    o.serviceStatus = 0;
    o.sessionEnded = true;
    o.everConnected = everConnected;
    o.last.reason = reason;
    return o;
  };
  RunOutcome closed;
  closed.serviceConnected = true;
  closed.serviceStatus = 0;
  closed.everConnected = true;
  RunOutcome neverConnected;  // could not be run, not root, refused the socket, no connection
  neverConnected.serviceStatus = 1;
  RunOutcome failed = closed;  // an unknown impl, a crash
  failed.serviceStatus = 1;
  RunOutcome hung = closed;
  hung.killedByUs = true;
  struct Case {
    RunOutcome outcome;
    int status;
  };
  const Case cases[] = {
      {closed, kCtlExitClosed},
      {ended("", true), kCtlExitClosed},  // the service was told to end
      {ended("auth.password", false), kCtlExitAuthFailed},
      {ended("auth.off", true), kCtlExitAuthFailed},
      {ended("net", false), kCtlExitUnreachable},
      {ended("timeout", false), kCtlExitUnreachable},
      {ended("net", true), kCtlExitSessionEnded},
      {ended("session.kick", true), kCtlExitSessionEnded},
      {ended("internal", false), kCtlExitSessionEnded},
      {neverConnected, kCtlExitServiceFailed},
      {failed, kCtlExitServiceFailed},
      {hung, kCtlExitServiceFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exitStatusFor(c.outcome), c.status) << "reason " << c.outcome.last.reason;
  }
  EXPECT_STREQ(exitStatusMeaning(kCtlExitUnreachable), "server unreachable");
}

}  // namespace
