#include "engine/engine_start.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <string>

#include "bank/slot_bank.h"
#include "capture/capture_stream.h"
#include "engine/device_reports.h"
#include "engine/engine_state.h"
#include "engine/stream_watch.h"
#include "engine/hotkey_binding.h"
#include "engine/shutdown.h"
#include "output/passthrough.h"

namespace wendrel {
namespace {

constexpr const char* kClosedMeanwhile =
    "[ERROR] Engine initialization failed: the streams were closed before they could start";
// A start is carried out by the device layer's control thread; one stuck in a driver call (a sound
// server that went away during the start) leaves the stream stopped for now.
constexpr double kStartSettleSeconds = 0.3;

// Whether the streams run, allowing the device layer a moment to carry out their starts. A stream
// whose device went away meanwhile does not run; the device layer starts it once the device is
// back, and says so.
bool running(std::initializer_list<const StreamHandle*> streams) {
  const auto all_active = [&] {
    for (const StreamHandle* s : streams)
      if (!(*s)->active()) return false;
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStartSettleSeconds);
  while (!all_active()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

bool start_passthrough(EngineState& e, DeviceIndex mic_idx, DeviceIndex vmic_idx) {
  return start_passthrough(e.output, e.config.settings.mic_passthrough.load(), mic_idx, vmic_idx);
}

void init_engine(EngineState& e, DeviceIndex vmic_idx, DeviceIndex head_idx, DeviceIndex mic_idx,
                 DeviceIndex capture_idx) {
  // Streams of an earlier start that the host never shut down would otherwise keep running
  // unreachable, still feeding the callbacks.
  close_engine_streams(e);
  // A shutdown (or another start) on another thread may close what this start makes before it
  // starts it: the start then says so, as it would have had the shutdown come first.
  const std::uint64_t closes_before = e.streams_closed.load();
  const auto closed_meanwhile = [&] { return e.streams_closed.load() != closes_before; };
  e.output.vmic_out_idx.store(vmic_idx);
  e.output.head_out_idx.store(head_idx);
  watch_engine_devices(e, vmic_idx, head_idx, mic_idx, capture_idx);
  if (!capture_idx) capture_idx = mic_idx;

  std::string capture_failure;
  const bool cap_ok = start_capture(e.capture, *e.audio, capture_idx, capture_failure);
  const bool pass_ok = start_passthrough(e, mic_idx, vmic_idx);
  e.bank.load();
  setup_hotkeys(e);

  {
    std::lock_guard lock(e.pending_passthrough_lock);
    e.pending_passthrough.reset();
    if (cap_ok && !pass_ok && e.config.settings.mic_passthrough.load())
      e.pending_passthrough = EngineState::PendingPassthrough{mic_idx, vmic_idx, closes_before, e.devices_back.load()};
  }
  ensure_stream_watch(e);
  StreamHandle capture = e.capture.stream.load();
  StreamHandle passthrough = e.output.passthrough.load();
  if (cap_ok && pass_ok && capture && passthrough) {
    try {
      capture->start();
      passthrough->start();
      const bool both_run = running({&capture, &passthrough});
      e.reporter.line(both_run             ? "[OK] Engine ready - dual stream active"
                      : closed_meanwhile() ? kClosedMeanwhile
                                           : "[WARN] Engine started - dual stream waiting for its devices to come back");
    } catch (const std::exception& err) {
      e.reporter.line(closed_meanwhile() ? kClosedMeanwhile
                                         : std::string("[ERROR] Failed to start streams: ") + err.what());
    }
  } else if (cap_ok && capture) {
    try {
      capture->start();
    } catch (const std::exception&) {
      if (!closed_meanwhile()) throw;
      e.reporter.line(kClosedMeanwhile);
      return;
    }
    const bool capture_runs = running({&capture});
    e.reporter.line(capture_runs         ? "[OK] Engine ready - capture only"
                    : closed_meanwhile() ? kClosedMeanwhile
                                         : "[WARN] Engine started - capture only, waiting for its device to come back");
  } else if (cap_ok) {
    e.reporter.line(kClosedMeanwhile);
  } else {
    // Nothing runs that a device's return could bring back: a later "back" line would tell the
    // user the engine works again.
    stop_watching_devices(e);
    // The capture stream's own line said what went wrong with it; this one names the cause
    // too, so that the line the host shows the user is enough on its own.
    e.reporter.line("[ERROR] Engine initialization failed: the capture stream could not be created: " +
                    capture_failure);
  }
}

}  // namespace wendrel
