/*
 * Registers init_engine, which converts its four device arguments with the GIL held and then
 * starts the engine with the GIL released, printing the lines it produced.
 */
#include "engine/engine_start.h"
#include "engine/host_module.h"

namespace wendrel::binding {

void define_init_engine(py::module_& m) {
  m.def(
      "init_engine",
      [](py::object vmic, py::object head, py::object mic, py::object capture) {
        // capture_idx defaults to None, the layer's default device. The arguments are checked in
        // order, so the first bad one raises before the engine starts.
        DeviceIndex v = device_arg(vmic, "vmic_idx"), h = device_arg(head, "head_idx"), mi = device_arg(mic, "mic_idx"),
                    c = device_arg(capture, "capture_idx");
        call_core([=] { init_engine(v, h, mi, c); });
      },
      py::arg("vmic_idx"), py::arg("head_idx"), py::arg("mic_idx"), py::arg("capture_idx") = py::none(),
      "Initialize the engine");
}

}  // namespace wendrel::binding
