#include "engine/stream_watch.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "engine/engine_state.h"

namespace wendrel {
namespace {

constexpr double kWatchInterval = 0.2;

std::mutex g_watch_mutex;
EngineState* g_watched = nullptr;        // the state whose watch thread runs
std::set<StreamHandle> g_given_up;  // streams whose restart failed: reported once, left alone

void check_stream(EngineState& e, AtomicShared<StreamHandle>& slot, const char* name) {
  StreamHandle s = slot.load();
  if (!s || !s->failed() || g_given_up.count(s)) return;
  e.reporter.line(std::string("[ERROR] ") + name + " stream stopped unexpectedly - restarting");
  try {
    s->stop();
    s->start();
    e.reporter.line(std::string("[OK] ") + name + " stream restarted");
  } catch (const std::exception& err) {
    g_given_up.insert(s);
    e.reporter.line(std::string("[ERROR] ") + name + " stream restart failed: " + err.what());
  }
}

}  // namespace

void check_streams_once() {
  EngineState& e = engine();
  // Under the streams lock: the overflow restart's stopped moment and shutdown's stop and close
  // are never mistaken for failures.
  std::lock_guard streams(e.streams.streams_lock);
  std::lock_guard watch(g_watch_mutex);
  check_stream(e, e.streams.passthrough, "Passthrough");
  check_stream(e, e.streams.capture, "Capture");
}

void ensure_stream_watch() {
  EngineState& e = engine();
  {
    std::lock_guard lock(g_watch_mutex);
    if (g_watched == &e) return;
    g_watched = &e;
  }
  std::thread([&e] {
    for (;;) {
      sleep_seconds(kWatchInterval);
      {
        std::lock_guard lock(g_watch_mutex);
        if (g_watched != &e) return;  // a newer engine state (tests) has its own watch
      }
      try {
        check_streams_once();
      } catch (...) {
      }
    }
  }).detach();
}

}  // namespace wendrel
