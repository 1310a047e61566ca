// The thread that makes the driver calls: order, results, errors, and a call that never returns.

#include "device/call_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wall time since start in seconds, as a double so sub-second deadlines compare directly.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A call that blocks until the test lets it go, as a driver call on a vanished device would.
struct Stuck {
  // The promise is declared before the future so that it exists when released is initialized from
  // it.
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // Each returned call holds its own copy of the shared future, so a call the thread has abandoned
  // still has something to wait on after the test moves on.
  auto call() {
    return [f = released] { f.wait(); };
  }
  // Releasing on destruction lets every abandoned call return, so no thread stays blocked after
  // the test ends.
  ~Stuck() { release->set_value(); }
};

// run returns the call's result, rethrows the call's exception, and runs calls one at a time, in
// order, on a single thread other than the caller's.
TEST(CallThread, RunsCallsInOrderOnOneThreadAndPassesResultsAndErrors) {
  CallThread calls;
  std::vector<int> order;
  std::thread::id first;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(calls.run(1s, "add", [&order, &first, i] {
      // The first call records the worker's id; every later call must see the same one.
      if (i == 0) first = std::this_thread::get_id();
      EXPECT_EQ(std::this_thread::get_id(), first);
      order.push_back(i);
      return i * 10;
    }), i * 10);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(first, std::this_thread::get_id());
  // A thrown DeviceError reaches the caller, is not counted as an overrun, and the next call is
  // still served.
  EXPECT_THROW(calls.run(1s, "fail", [] { throw DeviceError("no device"); }), DeviceError);
  EXPECT_EQ(calls.run(1s, "after", [] { return std::string("still serving"); }), "still serving");
  EXPECT_EQ(calls.overruns(), 0);
}

TEST(CallThread, ACallMadeFromACallRunsInPlace) {
  CallThread calls;
  // The inner run happens on the worker thread itself; queued behind the outer call that waits for
  // it, it could never end, so it runs at once and 7 + 1 = 8 comes back.
  EXPECT_EQ(calls.run(1s, "outer", [&calls] { return calls.run(1s, "inner", [] { return 7; }) + 1; }), 8);
}

TEST(CallThread, AnOverrunFailsWithinItsDeadlineAndAFreshThreadServesTheNextCalls) {
  CallThread calls;
  Stuck stuck;
  std::atomic<bool> hook_ran{false};
  const auto queued_at = Clock::now();
  // With a wait of 0 s, post returns false at once; the hook passed last is expected to have run
  // by the end of the test.
  const bool ended = calls.post(0.3s, stuck.call(), 0s, [&] { hook_ran = true; });
  EXPECT_FALSE(ended);
  // Queued behind the stuck call, this one runs once the watchdog has given up on it.
  const auto behind = std::async(std::launch::async, [&] { return calls.run(1s, "behind", [] { return 1; }); });
  const auto start = Clock::now();
  // This second stuck call overruns too: the watchdog gives up on each after its 0.3 s, counting
  // two overruns, and a fresh thread then serves the call queued behind.
  EXPECT_THROW(calls.run(0.3s, "stuck start", stuck.call()), CallOverran);
  EXPECT_EQ(behind.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(const_cast<std::future<int>&>(behind).get(), 1);
  const double took = seconds_since(start);
  // Two consecutive overruns of 0.3 s make at least 0.6 s since the first call was queued.
  EXPECT_GE(seconds_since(queued_at), 0.6) << "two overruns of 0.3 s each";
  EXPECT_LT(took, 1.5);
  EXPECT_TRUE(hook_ran);
  EXPECT_EQ(calls.overruns(), 2);
  try {
    calls.run(0.2s, "Start stream", stuck.call());
    FAIL() << "the stuck call returned";
  } catch (const CallOverran& e) {
    // The message joins the call's name and its deadline in seconds, here 0.2.
    EXPECT_EQ(std::string(e.what()), "Start stream: the audio driver did not answer within 0.2 s");
  }
  EXPECT_EQ(calls.run(1s, "later", [] { return 2; }), 2);
}

// The watchdog sleeps until the running call is due and is not woken when a call ends; a call due
// sooner than that must still wake it.
TEST(CallThread, ACallDueSoonerThanTheOneBeforeIsStillWatched) {
  CallThread calls;
  Stuck stuck;
  // This call leaves the watchdog asleep toward a 60 s deadline; the stuck call's 0.2 s must still
  // be caught well within 1 s.
  EXPECT_EQ(calls.run(60s, "long deadline", [] { return 1; }), 1);
  const auto start = Clock::now();
  EXPECT_THROW(calls.run(0.2s, "short deadline", stuck.call()), CallOverran);
  EXPECT_LT(seconds_since(start), 1.0);
}

TEST(CallThread, ALaterCallRunsOnceDueInTheOrderOfItsTimeAndNeverInPlace) {
  CallThread calls;
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> ran;
  const auto start = Clock::now();
  auto note = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      ran.emplace_back(name, seconds_since(start));
    };
  };
  // Each call runs once its delay has passed, ordered by due time rather than by the order of
  // posting: early at 0.1 s runs before late at 0.3 s.
  calls.post_later(0.3s, 1s, note("late"));
  calls.post_later(0.1s, 1s, note("early"));
  // From the thread itself: queued like any other, never run inside the call that posts it.
  EXPECT_TRUE(calls.post(1s, [&] {
    // Posted with no delay from inside a running call, it is still queued and runs only after this
    // call returns, which is why ran is empty here.
    calls.post_later(0s, 1s, note("from inside"));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(ran.empty());
  }, 1s));
  // 600 ms leaves room past the latest due time of 0.3 s; the bound of 0.55 checks that late did
  // not wait much beyond it.
  std::this_thread::sleep_for(600ms);
  std::lock_guard lock(mutex);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0].first, "from inside");
  EXPECT_EQ(ran[1].first, "early");
  EXPECT_GE(ran[1].second, 0.1);
  EXPECT_EQ(ran[2].first, "late");
  EXPECT_GE(ran[2].second, 0.3);
  EXPECT_LT(ran[2].second, 0.55);
}

TEST(CallThread, ALaterCallNotDueWhenTheObjectGoesNeverRunsAndIsReleased) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  {
    CallThread calls;
    // The closure holds the only owner of owned, so watch expiring proves the pending closure was
    // destroyed along with the CallThread.
    calls.post_later(0.2s, 1s, [ran, owned = std::move(owned)] { ran->store(true); });
  }
  EXPECT_TRUE(watch.expired());
  std::this_thread::sleep_for(300ms);
  // Sleeping past the 0.2 s due time shows that nothing left behind ran it later.
  EXPECT_FALSE(ran->load());
}

TEST(CallThread, ALateEndOfAnAbandonedCallDisturbsNothing) {
  CallThread calls;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto ended = std::make_shared<std::promise<void>>();
  auto late_end = ended->get_future();
  // The call overruns at 0.2 s, then, once released, ends by throwing on a thread that has already
  // been given up on.
  EXPECT_THROW(calls.run(0.2s, "slow", [released, ended] {
    released.wait();
    ended->set_value();
    throw DeviceError("too late to matter");
  }), CallOverran);
  release->set_value();
  // The late end and its exception happen before the next calls, which must all return their own
  // values while the overrun count stays at 1.
  ASSERT_EQ(late_end.wait_for(2s), std::future_status::ready);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(calls.run(1s, "next", [i] { return i; }), i);
  EXPECT_EQ(calls.overruns(), 1);
}

// Whoever drops a task last releases what its call owned; a PortAudio session released so posts
// its Pa_Terminate to the same thread.
struct PostsWhenReleased {
  CallThread& calls;
  std::shared_ptr<std::atomic<int>> posted;
  ~PostsWhenReleased() {
    // Posts with a wait of 0 s, so a release on the worker thread itself only queues the new call
    // and never waits on it.
    calls.post(1s, [p = posted] { p->fetch_add(1); }, 0s);
  }
};

TEST(CallThread, ACallWhoseReleaseMakesACallOfItsOwnLeavesTheThreadServing) {
  CallThread calls;
  auto posted = std::make_shared<std::atomic<int>>(0);
  constexpr int kCalls = 300;
  for (int i = 0; i < kCalls; ++i)
    calls.post(1s, [owned = std::make_shared<PostsWhenReleased>(calls, posted)] {}, 0s);
  // This post waits for the 300 tasks, but their releases may queue new calls behind it, so a
  // second post is needed before all 300 posted calls have surely run.
  EXPECT_TRUE(calls.post(1s, [] {}, 5s));
  EXPECT_TRUE(calls.post(1s, [] {}, 5s)) << "and the calls the releases posted ran before this one";
  EXPECT_EQ(posted->load(), kCalls);
}

TEST(CallThread, PostWaitsNoLongerThanAskedAndTheCallStillRuns) {
  CallThread calls;
  auto done = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  // The call sleeps 300 ms, but post waits only 50 ms and returns false while the call keeps
  // running.
  EXPECT_FALSE(calls.post(2s, [done] { std::this_thread::sleep_for(300ms); done->store(true); }, 50ms));
  EXPECT_LT(seconds_since(start), 0.25);
  // Queued behind the sleeping call, this post returns true only after that call has ended, so
  // done is set by then.
  EXPECT_TRUE(calls.post(2s, [] {}, 2s)) << "queued behind the first, which ends meanwhile";
  EXPECT_TRUE(done->load());
}

TEST(CallThread, DestroyedWhileACallIsStuckItReturnsAtOnceAndRunsNothingMore) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_unique<CallThread>();
  calls->post(10s, [released] { released.wait(); }, 0s);
  calls->post(10s, [ran] { ran->store(true); }, 0s);
  const auto start = Clock::now();
  // Destruction must not wait on the call stuck for up to 10 s, and the call queued behind it is
  // dropped.
  calls.reset();
  EXPECT_LT(seconds_since(start), 0.5);
  release->set_value();
  std::this_thread::sleep_for(100ms);
  // After the stuck call is released, 100 ms without the queued call running shows that the
  // abandoned thread ran nothing more.
  EXPECT_FALSE(ran->load());
}

}  // namespace
}  // namespace wendrel
