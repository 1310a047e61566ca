// Asking the kernel for an audio thread's priority from another thread, and finding a driver's
// threads by name. RealtimeKit's path is tested from Python, where a test can run the engine as
// another user on a private system bus.

#include "device/thread_priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace wendrel {
namespace {

// A thread that tells its id and runs until the test ends it.
class Waiting {
 public:
  explicit Waiting(const char* name = nullptr) {
    thread_ = std::thread([this, name] {
      if (name) pthread_setname_np(pthread_self(), name);
      id_.set_value(current_thread_id());
      release_.get_future().wait();
    });
    id = id_.get_future().get();
  }
  ~Waiting() {
    release_.set_value();
    thread_.join();
  }
  ThreadId id = 0;

 private:
  std::promise<ThreadId> id_;
  std::promise<void> release_;
  std::thread thread_;
};

TEST(ThreadPriority, AnotherThreadRunsSchedFifoWhenTheProcessMaySetIt) {
  if (!may_set_realtime_directly()) GTEST_SKIP() << "this process may not use SCHED_FIFO (no rtprio limit)";
  Waiting audio;
  const ThreadPriority got = raise_audio_thread(audio.id);
  EXPECT_EQ(got.kind, ThreadPriority::Kind::kRealtime) << got.detail;
  EXPECT_EQ(sched_getscheduler(static_cast<pid_t>(audio.id)) & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
  sched_param param{};
  ASSERT_EQ(sched_getparam(static_cast<pid_t>(audio.id), &param), 0);
  EXPECT_EQ(param.sched_priority, kAudioThreadPriority);
  EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_OTHER) << "only the thread asked for";
}

// PortAudio's ALSA thread can spin in a failed xrun recovery; under RealtimeKit's RLIMIT_RTTIME the
// kernel's SIGXCPU would end the host's process.
TEST(ThreadPriority, AThreadThatSpinsPastTheRealTimeLimitIsDemotedAndTheProcessLivesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the limit back afterwards";
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &before), 0);
  std::string why;
  ASSERT_TRUE(limit_real_time_runs(200'000, why)) << why;
  std::atomic<bool> stop{false};
  std::atomic<ThreadId> id{0};
  std::thread spinner([&] {
    id = current_thread_id();
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  while (!id.load()) std::this_thread::yield();
  const ThreadPriority got = raise_audio_thread(id);
  bool demoted = false;
  for (int i = 0; i < 300 && !demoted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    demoted = (sched_getscheduler(static_cast<pid_t>(id.load())) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER;
  }
  stop = true;
  spinner.join();
  setrlimit(RLIMIT_RTTIME, &before);
  EXPECT_EQ(got.kind, ThreadPriority::Kind::kRealtime) << got.detail;
  EXPECT_TRUE(demoted);
}

TEST(ThreadPriority, AThreadThatEndedIsUnknownNotAFailureToReport) {
  ThreadId ended = 0;
  std::thread([&ended] { ended = current_thread_id(); }).join();
  // A join returns once the thread has released its stack; the kernel lets go of the task a moment
  // later, and until then it can still be given a priority.
  const std::string task = "/proc/self/task/" + std::to_string(ended);
  for (int i = 0; i < 1000 && std::filesystem::exists(task); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(std::filesystem::exists(task)) << "the thread's task is still there";
  EXPECT_EQ(raise_audio_thread(ended).kind, ThreadPriority::Kind::kUnknown);
}

TEST(ThreadPriority, WeakerOfTwoIgnoresUnknownAndKeepsTheLowerKind) {
  using K = ThreadPriority::Kind;
  const ThreadPriority unknown{K::kUnknown, ""}, normal{K::kNormal, "why"}, rt{K::kRealtime, "SCHED_FIFO"};
  EXPECT_EQ(weaker_priority(unknown, rt).kind, K::kRealtime);
  EXPECT_EQ(weaker_priority(rt, unknown).kind, K::kRealtime);
  EXPECT_EQ(weaker_priority(rt, normal).detail, "why");
  EXPECT_EQ(weaker_priority(normal, rt).detail, "why");
}

TEST(ThreadPriority, ThreadsAreFoundByTheirNameOnly) {
  Waiting named("wendrel-probe"), other("wendrel-other");
  const std::vector<ThreadId> found = threads_named("wendrel-probe");
  EXPECT_EQ(found, std::vector<ThreadId>{named.id});
  EXPECT_TRUE(threads_named("no-such-thread").empty());
}

}  // namespace
}  // namespace wendrel
