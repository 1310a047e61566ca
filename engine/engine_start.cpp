#include "engine/engine_start.h"

#include "bank/slot_bank.h"
#include "capture/capture_stream.h"
#include "engine/engine_state.h"
#include "engine/stream_watch.h"
#include "engine/hotkey_binding.h"
#include "output/passthrough.h"

namespace wendrel {
namespace {

// Streams of an earlier start that the host never shut down would otherwise keep running
// unreachable, still feeding the callbacks.
void close_earlier_streams(EngineState& e) {
  std::lock_guard lock(e.streams.streams_lock);
  for (auto* slot : {&e.streams.passthrough, &e.streams.capture}) {
    if (StreamHandle s = slot->exchange(nullptr)) {
      try {
        s->stop();
        s->close();
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace

void init_engine(DeviceIndex vmic_idx, DeviceIndex head_idx, DeviceIndex mic_idx, DeviceIndex capture_idx) {
  EngineState& e = engine();
  close_earlier_streams(e);
  e.vmic_out_idx.store(vmic_idx);
  e.head_out_idx.store(head_idx);
  if (!capture_idx) capture_idx = mic_idx;

  const bool cap_ok = start_capture(capture_idx);
  const bool pass_ok = start_passthrough(mic_idx, vmic_idx);
  load_slots();
  setup_hotkeys();

  ensure_stream_watch();
  StreamHandle capture = e.streams.capture.load();
  StreamHandle passthrough = e.streams.passthrough.load();
  if (cap_ok && pass_ok && capture && passthrough) {
    try {
      capture->start();
      passthrough->start();
      e.reporter.line("[OK] Engine ready - dual stream active");
    } catch (const std::exception& err) {
      e.reporter.line(std::string("[ERROR] Failed to start streams: ") + err.what());
    }
  } else if (cap_ok && capture) {
    capture->start();
    e.reporter.line("[OK] Engine ready - capture only");
  } else {
    e.reporter.line("[ERROR] Engine initialization failed");
  }
}

}  // namespace wendrel
