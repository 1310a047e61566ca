#include "base/detached_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wendrel {
namespace {

// Threads that end at once, started back to back from several threads: many end before their
// creator has detached them, while other creators start new threads. Each body must run exactly
// once, with its own captures.
TEST(DetachedThread, ShortThreadsStartedBackToBackEachRunOnceWithTheirOwnCaptures) {
  constexpr int kCreators = 4;
  constexpr int kThreads = 4000;
  // Shared with the threads, which may still be returning when the test ends.
  struct State {
    std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(kThreads);
    std::mutex mutex;
    std::condition_variable cv;
    int finished = 0;
  };
  const auto state = std::make_shared<State>();
  std::vector<std::thread> creators;
  for (int c = 0; c < kCreators; ++c) {
    creators.emplace_back([state, c] {
      for (int i = c; i < kThreads; i += kCreators) {
        start_detached([state, i] {
          state->runs[static_cast<std::size_t>(i)].fetch_add(1);
          std::lock_guard lock(state->mutex);
          ++state->finished;
          state->cv.notify_all();
        });
      }
    });
  }
  for (std::thread& t : creators) t.join();
  {
    std::unique_lock lock(state->mutex);
    ASSERT_TRUE(state->cv.wait_for(lock, std::chrono::seconds(60), [&] { return state->finished == kThreads; }))
        << state->finished << " of " << kThreads << " threads finished";
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(state->runs[static_cast<std::size_t>(i)].load(), 1) << "thread " << i;
}

}  // namespace
}  // namespace wendrel
