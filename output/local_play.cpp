#include <condition_variable>
#include <exception>
#include <memory>
#include <chrono>
#include <mutex>
#include <string>

#include "base/audio_format.h"
#include "base/clock.h"
#include "output/failure_trace.h"
#include "output/playback.h"
#include "output/playback_internal.h"
#include "output/playback_thread.h"

namespace wendrel {
namespace {

constexpr double kPreviousThreadWait = 0.1;
constexpr double kStopPoll = 0.01;

void play_local(Output& out, const Clip& data) {
  CallFrame frame("play_local");
  if (data->empty()) return;
  try {
    out.audio->play(data, SAMPLE_RATE, out.head_out_idx.load(), false);
    while (out.audio->play_active() && !out.stop_playback_flag.is_set()) sleep_seconds(kStopPoll);
    if (out.stop_playback_flag.is_set()) out.audio->stop_all();
  } catch (...) {
    out.reporter.line("[ERROR] Local play error: " + failure_text(std::current_exception()));
  }
}

// Holds the worker back until local_play has printed its line, so that the worker's own lines
// always come after it. Not std::atomic::wait: without a futex (Windows), GCC 12's libstdc++
// can lose its notify, and the worker would wait for good. The wait also looks again every
// 10 ms: MinGW's thread emulation was seen to lose a condition variable's notify under Wine.
class StartGate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    while (!opened_.wait_for(lock, std::chrono::milliseconds(10), [&] { return open_; })) {
    }
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace

void local_play(Output& out, const Clip& clip, const ReplayShape& shape, const std::string& line) {
  auto gate = std::make_shared<StartGate>();
  {
    std::lock_guard sequence(out.local_play_sequence);
    out.stop_playback_flag.set();
    out.audio->stop_all();
    std::shared_ptr<PlaybackThread> previous = out.current_playback_thread.load();
    if (previous && previous->is_alive()) previous->join(kPreviousThreadWait);
    out.stop_playback_flag.clear();
    Clip data = prepare_for_playback(clip, shape, 1.0);
    auto worker = std::make_shared<PlaybackThread>("play_local");
    out.current_playback_thread.store(worker);
    worker->start([&out, data, gate] {
      gate->wait();
      play_local(out, data);
    });
  }
  struct ReleaseOnExit {
    StartGate& gate;
    ~ReleaseOnExit() { gate.release(); }
  } release{*gate};
  out.reporter.line(line);
}

}  // namespace wendrel
