#include <condition_variable>
#include <exception>
#include <memory>
#include <chrono>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "output/failure_trace.h"
#include "output/playback.h"
#include "output/playback_internal.h"
#include "output/playback_thread.h"

namespace wendrel {
namespace {

constexpr double kPreviousThreadWait = 0.1;
constexpr double kStopPoll = 0.01;

// Serialises the interrupt-prepare-start of local previews, so that of two previews requested
// at once the later one stops the earlier. It is not playback_lock: nothing here touches the
// mixing queue, and the real-time passthrough must never wait for this sequence.
std::mutex g_local_play_sequence;

void play_local(EngineState& e, const Clip& data) {
  CallFrame frame("play_local");
  if (data->empty()) return;
  try {
    e.audio->play(data, SAMPLE_RATE, e.head_out_idx.load(), false);
    while (e.audio->play_active() && !e.playback.stop_playback_flag.is_set()) sleep_seconds(kStopPoll);
    if (e.playback.stop_playback_flag.is_set()) e.audio->stop_all();
  } catch (...) {
    e.reporter.line("[ERROR] Local play error: " + failure_text(std::current_exception()));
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

void local_play(long long s) {
  EngineState& e = engine();
  if (!e.head_out_idx.load()) return;
  if (s < 0 || s >= SLOT_COUNT) return;
  Clip c = e.bank.slots[static_cast<std::size_t>(s)].load();
  if (!c) return;

  auto gate = std::make_shared<StartGate>();
  {
    std::lock_guard sequence(g_local_play_sequence);
    e.playback.stop_playback_flag.set();
    e.audio->stop_all();
    std::shared_ptr<PlaybackThread> previous = e.playback.current_playback_thread.load();
    if (previous && previous->is_alive()) previous->join(kPreviousThreadWait);
    e.playback.stop_playback_flag.clear();
    Clip data = prepare_for_playback(e, c, 1.0);
    auto worker = std::make_shared<PlaybackThread>("play_local");
    e.playback.current_playback_thread.store(worker);
    worker->start([&e, data, gate] {
      gate->wait();
      play_local(e, data);
    });
  }
  struct ReleaseOnExit {
    StartGate& gate;
    ~ReleaseOnExit() { gate.release(); }
  } release{*gate};
  e.reporter.line("[PLAY] Slot " + std::to_string(s) + " -> Local (Headset Only)");
}

}  // namespace wendrel
