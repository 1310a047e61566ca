// Asking the kernel for an audio thread's priority from another thread, and finding a driver's
// threads by name. RealtimeKit's path is tested from Python, where a test can run the engine as
// another user on a private system bus.

#include "device/thread_priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <future>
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

TEST(ThreadPriority, AThreadThatEndedIsUnknownNotAFailureToReport) {
  ThreadId ended = 0;
  std::thread([&ended] { ended = current_thread_id(); }).join();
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
