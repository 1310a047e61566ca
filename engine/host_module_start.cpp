#include "engine/engine_start.h"
#include "engine/host_module.h"

namespace wendrel::binding {
namespace {

DeviceIndex device_index(py::handle h) {
  if (h.is_none()) return std::nullopt;
  return py::cast<int>(h);
}

}  // namespace

void define_init_engine(py::module_& m) {
  m.def(
      "init_engine",
      [](py::object vmic, py::object head, py::object mic, py::object capture) {
        DeviceIndex v = device_index(vmic), h = device_index(head), mi = device_index(mic), c = device_index(capture);
        call_core([=] { init_engine(v, h, mi, c); });
      },
      py::arg("vmic_idx"), py::arg("head_idx"), py::arg("mic_idx"), py::arg("capture_idx") = py::none(),
      "Initialize the engine");
}

}  // namespace wendrel::binding
