/*
 * Binds the output subsystem to Python: passthrough streams, playback on one or two devices, local
 * slot playback, stopping, and the host's views of the playback queue and of the current playback
 * thread. Each entry point converts and checks its Python arguments while holding the GIL. It then
 * runs the core call through call_core with the GIL released, and the lines the core produced are
 * printed afterwards. Queued clips come back as read-only arrays whose capsules keep the clip
 * alive.
 */
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dsp/transforms.h"
#include "engine/host_module.h"
#include "output/mix_queue.h"
#include "output/passthrough.h"
#include "output/playback.h"
#include "output/playback_thread.h"

namespace wendrel::binding {
namespace {




// A read-only (N, 1) float32 view of the rows an entry has left; the capsule keeps the clip.
py::object pending_to_py(const MixQueue::Pending& p) { return clip_rows_to_py(p.clip, p.data(), p.rows()); }

// The preparation's failures reach the caller as the transforms report them: a speed of 0 as the
// division by zero it is.
template <class F>
void call_preparing(F&& f) {
  // ZeroSpeedError is caught only after call_core has taken the GIL back and printed the lines, so
  // setting the Python error here runs with the GIL held.
  try {
    call_core(std::forward<F>(f));
  } catch (const ZeroSpeedError& e) {
    PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    // Setting the error and throwing error_already_set makes pybind11 raise ZeroDivisionError with
    // the transform's message as it stands.
    throw py::error_already_set();
  }
}

void ensure_thread_type(py::module_& m) {
  // pybind11 raises if a C++ type is registered twice, so a second call finds the existing type
  // and stops here.
  if (py::detail::get_type_info(typeid(PlaybackThread))) return;
  py::class_<PlaybackThread, std::shared_ptr<PlaybackThread>>(m, "_PlaybackThread")
      .def("is_alive", &PlaybackThread::is_alive)
      .def_property_readonly("name", &PlaybackThread::name)
      .def_property_readonly("daemon", [](const PlaybackThread&) { return true; })
      .def(
          "join",
          [](const PlaybackThread& t, py::object timeout) {
            std::optional<double> seconds;
            // None waits without bound. Any other value is converted before the GIL is released,
            // because real_arg needs Python.
            if (!timeout.is_none()) seconds = real_arg(timeout);
            // join can block for the whole timeout; without the GIL, Python threads, including
            // ones the playback calls back into, keep running meanwhile.
            GilRelease release;
            t.join(seconds);
          },
          py::arg("timeout") = py::none())
      .def("__repr__", [](const PlaybackThread& t) {
        // Example: a running thread named play gives <_PlaybackThread(play, started daemon)>.
        return "<_PlaybackThread(" + t.name() + ", " + (t.is_alive() ? "started" : "stopped") + " daemon)>";
      });
}

}  // namespace

py::object playback_queue_snapshot() {
  std::vector<MixQueue::Pending> pending;
  {
    GilRelease release;
    std::vector<Clip> finished;  // released after the lock, off the real-time thread
    // lock is destroyed before finished, which was declared earlier, so the finished clips are
    // freed after the playback lock is dropped and still without the GIL.
    auto lock = take_playback_lock(engine().playback.playback_lock);
    engine().playback.playback_queue->take_finished(finished);
    pending = engine().playback.playback_queue->snapshot();
  }
  py::list out;
  // The arrays are built only after the GIL is back; each one keeps its clip alive, so it stays
  // valid after pending is destroyed.
  for (const auto& p : pending) out.append(pending_to_py(p));
  return out;
}

py::object current_playback_thread_py() {
  // t holds its own reference, so the thread object outlives any replacement of
  // current_playback_thread during this call.
  std::shared_ptr<PlaybackThread> t = engine().playback.current_playback_thread.load();
  if (!t) return py::none();
  // The cast relies on the _PlaybackThread type from ensure_thread_type and shares ownership
  // through the shared_ptr holder.
  return py::cast(t);
}

void define_start_passthrough(py::module_& m) {
  // The thread type is registered during the load sequence, before any call can hand a
  // PlaybackThread to Python.
  ensure_thread_type(m);
  m.def(
      "start_passthrough",
      [](py::object mic_idx, py::object vmic_idx) {
        DeviceIndex mic = device_arg(mic_idx, "mic_idx");
        DeviceIndex vmic = device_arg(vmic_idx, "vmic_idx");
        // Both devices are checked first, so a bad argument raises naming itself and no stream is
        // created. The core's result passes through call_core's optional.
        return call_core([&] { return start_passthrough(mic, vmic); });
      },
      py::arg("mic_idx"), py::arg("vmic_idx"), "Create passthrough stream (don't start yet)");
}

void define_play_audio_safe(py::module_& m) {
  m.def(
      "play_audio_safe",
      [](py::object data, py::object device_idx) {
        // The array is copied into a clip while the GIL is held, so the core call works on a copy
        // that Python cannot change.
        Clip clip = clip_from_py(data);
        DeviceIndex device = device_arg(device_idx, "device_idx");
        call_core([&] { play_audio_safe(clip, device); });
      },
      py::arg("data"), py::arg("device_idx"), "Play audio to device");
}

void define_start_dual_play(py::module_& m) {
  m.def(
      "start_dual_play",
      [](py::object clip, py::object out_virtual_idx, py::object out_headset_idx, py::object gain) {
        Clip c = clip_from_py(clip);
        DeviceIndex v = device_arg(out_virtual_idx, "out_virtual_idx");
        DeviceIndex h = device_arg(out_headset_idx, "out_headset_idx");
        // gain goes through real_arg, so a string is refused and a huge int raises OverflowError
        // before anything plays.
        const double g = real_arg(gain);
        // call_preparing instead of call_core, so a speed of 0 met while preparing the clip
        // reaches Python as ZeroDivisionError.
        call_preparing([&] { start_dual_play(c, v, h, g); });
      },
      py::arg("clip"), py::arg("out_virtual_idx"), py::arg("out_headset_idx"), py::arg("gain") = 1.0,
      "Play to both outputs with instant interrupt support");
}

void define_local_play(py::module_& m) {
  m.def(
      "local_play",
      [](py::object s) {
        std::optional<long long> slot = slot_arg(s);
        // slot_arg accepts an int or an integral float, so 3.0 plays slot 3. A number no slot can
        // have returns None without touching the engine.
        if (!slot) return;
        call_preparing([&] { local_play(*slot); });
      },
      py::arg("s"));
}

void define_stop_playback(py::module_& m) {
  // There is nothing to convert, so the GIL is released at once for the core's stop.
  m.def("stop_playback", []() { call_core([] { stop_playback(); }); }, "Stop all current playback");
}

}  // namespace wendrel::binding
