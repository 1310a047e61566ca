#include "engine/host_module.h"

namespace wendrel::binding {

void define_init_engine(py::module_& m) {
  m.def("init_engine", [](py::object, py::object, py::object, py::object) { not_implemented("init_engine"); },
        py::arg("vmic_idx"), py::arg("head_idx"), py::arg("mic_idx"), py::arg("capture_idx") = py::none(),
        "Initialize the engine");
}

}  // namespace wendrel::binding
