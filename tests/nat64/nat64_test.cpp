// The restartable thread wrapper and NAT64 prefix detection with an injected resolver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log_capture.h"
#include "nat64/nat64_detector.h"
#include "nat64/worker_thread.h"
#include "support/clock.h"

namespace {

// A gate a test opens once; waiting is bounded so a broken test cannot hang.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> guard(lock_);
    return cv_.wait_for(guard, std::chrono::seconds(20), [this]() { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

class GatedThread : public WorkerThread {
 public:
  GatedThread() : WorkerThread("test") {}
  ~GatedThread() override { waitForExit(); }
  int run() override {
    ++runs;
    gate->wait();
    *finished = true;
    return 0;
  }
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<int> runs{0};
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// Bounded poll for a thread state.
bool waitForState(const WorkerThread& thread, int state) {
  for (int i = 0; i < 2000; ++i) {
    if (thread.getState() == state) return true;
    sleepMs(5);
  }
  return false;
}

TEST(WorkerThread, StartsOnceAtATimeAndRestartsAfterFinishing) {
  GatedThread thread;
  EXPECT_EQ(thread.getState(), WorkerThread::Idle);
  ASSERT_TRUE(thread.start());
  EXPECT_FALSE(thread.start());
  ASSERT_TRUE(waitForState(thread, WorkerThread::Running));
  EXPECT_FALSE(thread.start());
  thread.gate->open();
  ASSERT_TRUE(waitForState(thread, WorkerThread::Finished));
  EXPECT_TRUE(thread.start());  // joins the old thread, runs again
  ASSERT_TRUE(waitForState(thread, WorkerThread::Finished));
  EXPECT_EQ(thread.runs.load(), 2);
}

TEST(WorkerThread, DestructionWaitsForRun) {
  auto thread = std::make_unique<GatedThread>();
  std::shared_ptr<Gate> gate = thread->gate;
  std::shared_ptr<std::atomic<bool>> finished = thread->finished;
  ASSERT_TRUE(thread->start());
  ASSERT_TRUE(waitForState(*thread, WorkerThread::Running));
  std::thread opener([gate]() {
    sleepMs(50);
    gate->open();
  });
  thread.reset();  // blocks until run returns
  EXPECT_TRUE(finished->load());
  opener.join();
}

TEST(WorkerThread, RefusedCreationReportsStartFailed) {
  GatedThread thread;
  thread.createThread = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
  EXPECT_FALSE(thread.start());
  EXPECT_EQ(thread.getState(), WorkerThread::StartFailed);
  thread.createThread = &pthread_create;
  thread.gate->open();
  EXPECT_TRUE(thread.start());
  EXPECT_TRUE(waitForState(thread, WorkerThread::Finished));
}

class Nat64Test : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver.systemDnsServers = [this]() {
      std::lock_guard<std::mutex> guard(lock);
      return servers;
    };
    resolver.resolveHost = [this](const std::string& name) {
      std::shared_ptr<Gate> g;
      {
        std::lock_guard<std::mutex> guard(lock);
        ++resolves;
        lastName = name;
        g = gate;
      }
      if (g) g->wait();
      std::lock_guard<std::mutex> guard(lock);
      return answer;
    };
    detector.reset(new Nat64Detector(resolver));
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (gate) gate->open();
    }
    detector.reset();
  }
  void setServers(std::vector<std::string> s) {
    std::lock_guard<std::mutex> guard(lock);
    servers = std::move(s);
  }

  std::mutex lock;
  std::vector<std::string> servers = {"2001:db8::53"};
  std::vector<std::string> answer;
  std::shared_ptr<Gate> gate;
  int resolves = 0;
  std::string lastName;
  LogCapture logs;
  Nat64Resolver resolver;
  TestClock clock;
  std::unique_ptr<Nat64Detector> detector;
};

TEST_F(Nat64Test, PrefixFromSynthesizedAnswers) {
  struct Case {
    std::vector<std::string> answer;
    std::string prefix;
  };
  const Case cases[] = {
      {{"64:ff9b::c000:aa", "64:ff9b::c000:ab"}, "64:ff9b::"},
      {{"2001:db8:64::c000:00ab"}, "2001:db8:64::"},
      {{"64:ff9b::c000:aa", "192.0.0.170"}, ""},
  };
  for (const Case& c : cases) {
    detector.reset(new Nat64Detector(resolver));
    answer = c.answer;
    EXPECT_TRUE(detector->refresh(20000, nullptr));
    EXPECT_EQ(detector->prefix(), c.prefix);
  }
  EXPECT_EQ(lastName, "ipv4only.arpa");
  EXPECT_TRUE(logs.contains("break waiting by detector over"));
}

TEST_F(Nat64Test, Ipv4OnlyServersSkipDetection) {
  setServers({"192.0.2.1", "198.51.100.1"});
  EXPECT_TRUE(detector->refresh(2000, nullptr));
  EXPECT_EQ(resolves, 0);
  EXPECT_EQ(detector->prefix(), "");
  EXPECT_TRUE(logs.contains("nat64 detection skipped, no ipv6"));
}

TEST_F(Nat64Test, ResultIsReusedFor30SecondsWithTheSameServers) {
  answer = {"64:ff9b::c000:aa"};
  clock.pin(1700000000);
  EXPECT_TRUE(detector->refresh(20000, nullptr));
  EXPECT_EQ(resolves, 1);
  clock.advance(30);
  EXPECT_TRUE(detector->refresh(20000, nullptr));
  EXPECT_EQ(resolves, 1);
  EXPECT_TRUE(logs.contains("nat64 detection skipped: still valid"));
  clock.advance(1);
  EXPECT_TRUE(detector->refresh(20000, nullptr));
  EXPECT_EQ(resolves, 2);
  setServers({"2001:db8::54"});
  EXPECT_TRUE(detector->refresh(20000, nullptr));
  EXPECT_EQ(resolves, 3);
}

TEST_F(Nat64Test, SlowResolverIsLeftRunningAndPickedUpLater) {
  gate = std::make_shared<Gate>();
  answer = {"64:ff9b::c000:ab"};
  auto stopWaiting = []() { return false; };
  EXPECT_FALSE(detector->refresh(20000, stopWaiting));
  EXPECT_TRUE(logs.contains("break waiting by callback"));
  EXPECT_TRUE(logs.contains("leave detector thread"));
  EXPECT_EQ(detector->prefix(), "");

  EXPECT_FALSE(detector->refresh(20000, stopWaiting));
  EXPECT_TRUE(logs.contains("wait for existing detector thread"));
  EXPECT_EQ(logs.count("create new detector thread"), 1);

  gate->open();
  for (int i = 0; i < 2000 && detector->threadState() != WorkerThread::Finished; ++i) sleepMs(5);
  ASSERT_EQ(detector->threadState(), WorkerThread::Finished);
  EXPECT_EQ(detector->prefix(), "64:ff9b::");

  setServers({"2001:db8::99"});
  EXPECT_TRUE(detector->refresh(20000, nullptr));
  EXPECT_TRUE(logs.contains("reset old detector thread"));
  EXPECT_EQ(logs.count("create new detector thread"), 2);
  EXPECT_EQ(detector->threadState(), -1);
}

TEST_F(Nat64Test, BudgetBoundsTheWait) {
  gate = std::make_shared<Gate>();
  EXPECT_FALSE(detector->refresh(1, nullptr));
  EXPECT_TRUE(logs.contains("break waiting by timeout"));
}

}  // namespace
