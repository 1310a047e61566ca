/*
 * Binds playback and passthrough for Python: a handle type for playback threads, the passthrough
 * statistics with each stream's scheduling, and the calls that start passthrough, play a clip,
 * play to two outputs and stop playback. The statistics read the engine's current stream handles
 * and the passthrough path's stats directly, without call_core, and turn them into nested dicts.
 * The start and play calls convert every argument before entering call_core, so a bad argument
 * raises before the engine does anything.
 */
#include <algorithm>
#include <optional>
#include <vector>

#include "engine/engine_start.h"
#include "engine/slot_actions.h"
#include "output/passthrough.h"
#include "output/playback.h"
#include "output/playback_thread.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

void define_thread_type(py::module_& m) {
  // Held by shared_ptr, so a Python object shares ownership of the thread; daemon is always True.
  py::class_<PlaybackThread, std::shared_ptr<PlaybackThread>>(m, "_PlaybackThread")
      .def("is_alive", &PlaybackThread::is_alive)
      .def_property_readonly("name", &PlaybackThread::name)
      .def_property_readonly("daemon", [](const PlaybackThread&) { return true; })
      .def(
          "join",
          [](const PlaybackThread& t, py::object timeout) {
            std::optional<double> seconds;
            // None becomes nullopt; a number is read with real_arg before the GIL is released,
            // since real_arg reads a Python object.
            if (!timeout.is_none()) seconds = real_arg(timeout);
            // join may block, so the GIL is released to let other Python threads run while it
            // waits.
            GilRelease release;
            t.join(seconds);
          },
          py::arg("timeout") = py::none())
      .def("__repr__", [](const PlaybackThread& t) {
        // For a live thread named play, this gives <_PlaybackThread(play, started daemon)>.
        return "<_PlaybackThread(" + t.name() + ", " + (t.is_alive() ? "started" : "stopped") + " daemon)>";
      });
}

const char* kind_name(ThreadPriority::Kind kind) {
  switch (kind) {
    case ThreadPriority::Kind::kNormal: return "normal";
    case ThreadPriority::Kind::kRaised: return "raised";
    case ThreadPriority::Kind::kRealtime: return "realtime";
    // kUnknown leaves the switch and reaches the return below, which also covers any value outside
    // the four kinds.
    case ThreadPriority::Kind::kUnknown: break;
  }
  return "unknown";
}

py::dict priority_py(const StreamHandle& stream) {
  // A null handle reports a default-constructed StreamPriority instead of being dereferenced.
  const StreamPriority got = stream ? stream->priority() : StreamPriority{};
  py::dict d;
  d["priority"] = kind_name(got.priority.kind);
  d["detail"] = got.priority.detail;
  py::list ids;
  for (ThreadId t : got.threads) ids.append(t);
  d["thread_ids"] = ids;
  return d;
}

// What each stream's threads got from the scheduler, by stream.
py::dict threads_py() {
  py::dict d;
  d["capture"] = priority_py(engine().capture.stream.load());
  const StreamHandle stream = engine().output.passthrough.load();
  // When the passthrough is a PassthroughStreams, its input and output are separate streams and
  // are reported apart; otherwise the cast gives null, and the one stream is reported under both
  // keys.
  const auto two = std::dynamic_pointer_cast<PassthroughStreams>(stream);
  // A passthrough in one cycle is one stream, whose thread serves both ends.
  d["passthrough_input"] = priority_py(two ? two->input() : stream);
  d["passthrough_output"] = priority_py(two ? two->output() : stream);
  return d;
}

py::dict stats_py() {
  // One stats() call, so every field below comes from this one returned value.
  const PassthroughStats s = engine().output.path.stats();
  py::dict d;
  d["delay_ms"] = s.delay_ms;
  d["target_ms"] = s.target_ms;
  d["dropped_frames"] = s.dropped_frames;
  d["inserted_frames"] = s.inserted_frames;
  d["rate_correction_ppm"] = s.correction_ppm;
  d["input_overflows"] = s.input_overflows;
  d["input_underflows"] = s.input_underflows;
  d["output_underflows"] = s.output_underflows;
  d["output_overflows"] = s.output_overflows;
  d["worst_input_callback_ms"] = s.worst_input_callback_ms;
  d["worst_output_callback_ms"] = s.worst_output_callback_ms;
  // The larger of the two: an input worst of 1.5 ms and an output worst of 4.0 ms give 4.0.
  d["worst_callback_ms"] = std::max(s.worst_input_callback_ms, s.worst_output_callback_ms);
  // The scheduler details are read again on every stats() call.
  d["threads"] = threads_py();
  return d;
}

}  // namespace

void bind_output(py::module_& m) {
  define_thread_type(m);
  m.def("stats", &stats_py,
        "stats()\n--\n\nThe passthrough since its streams started: its delay and target (ms), frames dropped to catch up and "
        "inserted while the microphone had nothing, the rate correction (ppm), each stream's underflows and "
        "overflows, the slowest callback (ms), and by stream what its threads got from the scheduler (threads: "
        "priority 'realtime', 'raised', 'normal' or 'unknown' before the first block, detail, thread_ids)");
  m.def(
      "start_passthrough",
      [](py::object mic_idx, py::object vmic_idx) {
        DeviceIndex mic = device_arg(mic_idx, "mic_idx");
        DeviceIndex vmic = device_arg(vmic_idx, "vmic_idx");
        return call_core([&] { return start_passthrough(engine(), mic, vmic); });
      },
      py::arg("mic_idx"), py::arg("vmic_idx"), 
      "start_passthrough(mic_idx, vmic_idx)\n--\n\nCreate passthrough stream (don't start yet)");
  m.def(
      "play_audio_safe",
      [](py::object data, py::object device_idx) {
        // The clip is converted before the device, and both before call_core, so a bad clip raises
        // first.
        Clip clip = clip_from_py(data);
        DeviceIndex device = device_arg(device_idx, "device_idx");
        call_core([&] { play_audio_safe(engine().output, clip, device); });
      },
      py::arg("data"), py::arg("device_idx"), "play_audio_safe(data, device_idx)\n--\n\nPlay audio to device");
  m.def(
      "start_dual_play",
      [](py::object clip, py::object out_virtual_idx, py::object out_headset_idx, py::object gain) {
        Clip c = clip_from_py(clip);
        DeviceIndex v = device_arg(out_virtual_idx, "out_virtual_idx");
        DeviceIndex h = device_arg(out_headset_idx, "out_headset_idx");
        const double g = real_arg(gain);
        call_core([&] { start_dual_play(engine(), c, v, h, g); });
      },
      py::arg("clip"), py::arg("out_virtual_idx"), py::arg("out_headset_idx"), py::arg("gain") = 1.0,
      "start_dual_play(clip, out_virtual_idx, out_headset_idx, gain=1.0)\n--\n\n"
      "Play to both outputs with instant interrupt support");
  m.def("stop_playback", [] { call_core([] { stop_playback(engine().output); }); }, 
        "stop_playback()\n--\n\nStop all current playback");
}

}  // namespace wendrel::binding
