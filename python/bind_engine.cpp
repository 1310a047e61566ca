// The engine's own operations: the slot actions, start, shutdown, the run loop, the device list.

#include <string>
#include <vector>

#include "bank/slot_bank.h"
#include "base/clock.h"
#include "engine/device_reports.h"
#include "engine/engine_start.h"
#include "engine/shutdown.h"
#include "engine/slot_actions.h"
#include "engine/virtual_microphone_setup.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

// A number no slot can have still reaches the action, which treats it as an empty slot (play)
// or refuses it (capture).
long long action_slot(py::handle s) { return slot_arg(s).value_or(-1); }

// The shutdown_engine binding and each way out of main_with_stop_flag shut down through here, so
// ensure_printer runs before each engine shutdown.
void shutdown_entry() {
  ensure_printer();
  call_core([] { shutdown_engine(engine()); });
}

// Blocks until the host sets its flag, testing it every 0.1 s with the GIL released while asleep.
void main_with_stop_flag(py::object stop_flag) {
  // The bound method is looked up once, and only the call repeats every 0.1 s; its result is
  // judged by Python truthiness.
  py::object is_set = stop_flag.attr("is_set");
  try {
    while (!py::bool_(is_set())) {
      {
        GilRelease release;
        // Without this release, no other Python thread could run while this one sleeps, including
        // the thread that sets the flag.
        sleep_seconds(0.1);
      }
      // Python runs its signal handlers only when asked, as in a loop like this: a Ctrl-C runs the
      // handler here and surfaces as a KeyboardInterrupt inside error_already_set.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  } catch (py::error_already_set& err) {
    // A KeyboardInterrupt is taken as a request to stop: the engine shuts down and the call
    // returns normally. Any other Python error shuts the engine down and then propagates.
    if (err.matches(PyExc_KeyboardInterrupt)) {
      shutdown_entry();
      return;
    }
    shutdown_entry();
    throw;
  } catch (...) {
    shutdown_entry();
    throw;
  }
  shutdown_entry();
}

py::list list_devices_py(bool refresh) {
  // Only the device list is taken inside call_core; the Python dicts are built after it returns.
  std::vector<DeviceInfo> devices =
      call_core([refresh] { return list_devices(engine(), refresh); });
  py::list out;
  for (const DeviceInfo& d : devices) {
    py::dict item;
    item["index"] = d.index;
    item["name"] = d.name;
    item["host_api"] = d.host_api;
    item["max_input_channels"] = d.max_input_channels;
    item["max_output_channels"] = d.max_output_channels;
    item["default_sample_rate"] = d.default_sample_rate;
    item["default_input"] = d.default_input;
    item["default_output"] = d.default_output;
    out.append(item);
  }
  return out;
}

void standalone_main() {
  py::print("Wendrel Engine - Standalone mode");
  py::print("This module should be imported by wendrel_gui_single_exe");
}

void bind_slot_actions(py::module_& m) {
  m.def(
      "capture_and_save",
      [](py::object s) {
        // capture_and_save raises ValueError itself for a number that does not fit or is no slot
        // number, while the play actions pass such a number on as -1.
        const std::optional<long long> n = slot_arg(s);
        if (!n || !SlotBank::is_slot_number(*n))
          throw py::value_error("slot number must be 0 to 9, not " + std::string(py::repr(s)));
        // The lambda takes n by value, so it holds no reference to the optional.
        call_core([n = *n] { capture_and_save(engine(), n); });
      },
      py::arg("s"), "capture_and_save(s)\n--\n\n");
  m.def("play_slot", [](py::object s) { call_core([n = action_slot(s)] { play_slot(engine(), n); }); }, py::arg("s"),
        "play_slot(s)\n--\n\n");
  m.def(
      "pitch_play",
      [](py::object s, py::int_ semitones) {
        // Both arguments are converted when the lambda is built, before call_core runs it, so a
        // bad argument raises before the engine is reached.
        call_core([n = action_slot(s), st = whole_arg(semitones)] { pitch_play(engine(), n, st); });
      },
      py::arg("s"), py::arg("semitones"), "pitch_play(s, semitones)\n--\n\n");
  m.def("reverse_play", [](py::object s) { call_core([n = action_slot(s)] { reverse_play(engine(), n); }); },
        py::arg("s"), "reverse_play(s)\n--\n\n");
  m.def(
      "local_play",
      [](py::object s) {
        std::optional<long long> slot = slot_arg(s);
        // Unlike the other play actions, local_play drops a number that does not fit and never
        // calls the engine.
        if (!slot) return;
        call_core([&] { local_play(engine(), *slot); });
      },
      py::arg("s"), "local_play(s)\n--\n\n");
}

}  // namespace

void bind_engine(py::module_& m) {
  bind_slot_actions(m);
  m.def(
      "init_engine",
      [](py::object vmic, py::object head, py::object mic, py::object capture) {
        // All four devices are converted before call_core, so one bad index raises before
        // init_engine starts anything; capture_idx defaults to None and goes through the same
        // device_arg.
        DeviceIndex v = device_arg(vmic, "vmic_idx"), h = device_arg(head, "head_idx"), mi = device_arg(mic, "mic_idx"),
                    c = device_arg(capture, "capture_idx");
        call_core([=] { init_engine(engine(), v, h, mi, c); });
      },
      py::arg("vmic_idx"), py::arg("head_idx"), py::arg("mic_idx"), py::arg("capture_idx") = py::none(),
      "init_engine(vmic_idx, head_idx, mic_idx, capture_idx=None)\n--\n\nInitialize the engine");
  m.def("shutdown_engine", &shutdown_entry, "shutdown_engine()\n--\n\nClean shutdown");
  m.def("main_with_stop_flag", &main_with_stop_flag, py::arg("stop_flag"),
        "main_with_stop_flag(stop_flag)\n--\n\nMain loop that can be stopped externally");
  m.def("list_devices", &list_devices_py, py::arg("refresh") = false,
        "list_devices(refresh=False)\n--\n\nList the audio devices: index, name, host API, channel counts, default "
        "sample rate, defaults.\nrefresh=True takes the list anew (devices that came since appear, gone ones "
        "disappear) without\ndisturbing the streams that run. Where the sound server does not answer, it returns "
        "within a second\nthe list taken before (or none) with a line saying so.");
  m.def(
      "ensure_virtual_microphone",
      [](const std::string& name, bool keep) {
        return call_core([&] { return ensure_virtual_microphone(engine(), name, keep); });
      },
      py::arg("name") = "Wendrel Virtual Microphone", py::arg("keep") = false,
      "ensure_virtual_microphone(name='Wendrel Virtual Microphone', keep=False)\n--\n\nReturn the device index to "
      "pass as vmic_idx: the output side of a virtual microphone that a game can take as its microphone.\nLinux: "
      "make (or find) a microphone named name on the sound server (on PipeWire one virtual source that the engine "
      "plays into, elsewhere a null sink and a microphone source that carries its sound); the "
      "name has at most 64 characters (ValueError otherwise); shutdown_engine removes what this made unless keep is "
      "true (a game binds its microphone when it starts): a later call finds it.\nWindows: find an "
      "installed virtual audio cable (VB-CABLE, Virtual Audio Cable, Voicemeeter) and print which of its devices "
      "the game takes; name and keep are not used. RuntimeError naming what to install when there is none.");
  m.def("_standalone_main", &standalone_main,
        "_standalone_main()\n--\n\nPrint the two lines of the module run as a main program.");
}

}  // namespace wendrel::binding
