#include "engine/stream_watch.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <thread>

#include "base/detached_thread.h"
#include "engine/engine_state.h"
#include "output/passthrough.h"

namespace wendrel {
namespace {

constexpr double kWatchInterval = 0.2;

struct Watch {
  std::mutex mutex;
  EngineState* watched = nullptr;   // the state whose watch thread runs
  std::set<StreamHandle> reported;  // failed streams already reported; forgotten once they run again
  bool priority_reported = false;   // once per process: what the user can do does not change
};

// Never destroyed: the watch thread is detached and may still run while the process exits.
Watch& watch_state() {
  static Watch* const w = new Watch();
  return *w;
}

// Only reports. Starting the stream again is no cure the watch can risk: when the device went
// away with the sound server, PortAudio's ALSA start never returns, and a watch blocked in it
// would hold the streams lock that shutdown and the exit hook need.
void check_stream(EngineState& e, AtomicShared<StreamHandle>& slot, const char* name, const char* consequence) {
  StreamHandle s = slot.load();
  if (!s) return;
  std::set<StreamHandle>& reported = watch_state().reported;
  if (!s->failed()) {
    reported.erase(s);
    return;
  }
  if (!reported.insert(s).second) return;
  e.reporter.line(std::string("[ERROR] ") + name + " stream stopped unexpectedly: " + consequence);
}

// A stream whose threads run below real time loses its deadlines to any busy program: the user
// hears dropouts and is told once why and what to do.
void check_priority(EngineState& e, AtomicShared<StreamHandle>& slot) {
  StreamHandle s = slot.load();
  if (!s || watch_state().priority_reported) return;
  const ThreadPriority got = s->priority().priority;
  if (got.kind != ThreadPriority::Kind::kNormal && got.kind != ThreadPriority::Kind::kRaised) return;
  watch_state().priority_reported = true;
  e.reporter.line("[WARN] Audio threads run at normal priority: " + got.detail);
}

}  // namespace

void check_streams_once(EngineState& e) {
  // Under the streams lock: the overflow restart's stopped moment and shutdown's stop and close
  // are never mistaken for failures.
  std::lock_guard streams(e.streams_lock);
  std::lock_guard watch(watch_state().mutex);
  check_stream(e, e.output.passthrough, "Passthrough",
               "the virtual microphone gets neither the microphone nor replays until the engine starts again");
  check_stream(e, e.capture.stream, "Capture", "nothing new is recorded until the engine starts again");
  check_priority(e, e.output.passthrough);
  check_priority(e, e.capture.stream);
}

namespace {

void make_pending_passthrough(EngineState& e) {
  std::optional<EngineState::PendingPassthrough> pending;
  {
    std::lock_guard lock(e.pending_passthrough_lock);
    if (!e.pending_passthrough) return;
    const std::uint64_t back = e.devices_back.load();
    if (e.pending_passthrough->devices_back == back) return;
    e.pending_passthrough->devices_back = back;
    pending = e.pending_passthrough;
  }
  const auto still_wanted = [&] { return e.streams_closed.load() == pending->streams_closed; };
  if (!still_wanted() || !start_passthrough(e.output, true, pending->mic_idx, pending->vmic_idx)) return;
  StreamHandle made = e.output.passthrough.load();
  StreamHandle unwanted;
  bool started = false;
  {
    // Shutdown closes the streams under the same lock: it either comes first, and this passthrough
    // is not wanted any more, or after, and closes it.
    std::lock_guard streams(e.streams_lock);
    if (still_wanted() && made) {
      try {
        made->start();
        started = true;
      } catch (const std::exception& err) {
        e.reporter.line(std::string("[ERROR] Failed to start streams: ") + err.what());
      }
    }
    if (!started && made && e.output.passthrough.load() == made) unwanted = e.output.passthrough.exchange(nullptr);
  }
  if (unwanted) {
    try {
      unwanted->close();
    } catch (const std::exception&) {
    }
    return;
  }
  if (!started) return;
  {
    std::lock_guard lock(e.pending_passthrough_lock);
    e.pending_passthrough.reset();
  }
  e.reporter.line("[OK] Passthrough started - dual stream active");
}

}  // namespace

void ensure_stream_watch(EngineState& e) {
  {
    std::lock_guard lock(watch_state().mutex);
    if (watch_state().watched == &e) return;
    watch_state().watched = &e;
  }
  start_detached([&e] {
    for (;;) {
      sleep_seconds(kWatchInterval);
      {
        std::lock_guard lock(watch_state().mutex);
        if (watch_state().watched != &e) return;  // a newer engine state (tests) has its own watch
      }
      try {
        check_streams_once(e);
        make_pending_passthrough(e);
      } catch (...) {
      }
    }
  });
}

}  // namespace wendrel
