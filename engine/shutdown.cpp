#include "engine/shutdown.h"

#include "engine/device_reports.h"
#include "engine/engine_state.h"
#include "engine/virtual_microphone_setup.h"
#include "engine/hotkey_binding.h"

namespace wendrel {
namespace {

void remove_bound_hotkeys(EngineState& e) {
  try {
    auto texts = e.hotkeys.hotkey_handlers.load();
    for (const std::string& text : *texts) {
      try {
        if (e.hotkey_service) e.hotkey_service->remove(text);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

void stop_and_close(AtomicShared<StreamHandle>& slot) {
  if (StreamHandle s = slot.exchange(nullptr)) {
    try {
      s->stop();
      s->close();
    } catch (...) {
    }
  }
}

}  // namespace

void close_engine_streams(EngineState& e) {
  std::lock_guard lock(e.streams_lock);
  e.streams_closed.fetch_add(1);
  stop_and_close(e.output.passthrough);
  stop_and_close(e.capture.stream);
}

void shutdown_engine(EngineState& e) {
  {
    auto binding = hold_hotkey_binding();
    e.reporter.line("[ENGINE] Shutting down...");
    remove_bound_hotkeys(e);
  }
  // What shutdown closes and removes is no loss to report.
  stop_watching_devices(e);
  close_engine_streams(e);
  e.output.stop_playback_flag.set();
  e.audio->stop_all();
  // After the streams: a sink removed under a running stream would make the server move the
  // stream, microphone and all, to another sink.
  remove_virtual_microphones(e);
  e.reporter.line("[ENGINE] Shutdown complete");
}

}  // namespace wendrel
