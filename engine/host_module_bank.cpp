/*
 * Registers the slot bank's host functions on the module with their argument names and docstrings;
 * each body passes its own name to not_implemented, which is declared never to return.
 */
#include "engine/host_module.h"

namespace wendrel::binding {

void define_slot_path(py::module_& m) {
  m.def("slot_path", [](py::object) -> py::object { not_implemented("slot_path"); }, py::arg("s"));
}

void define_load_slots(py::module_& m) {
  m.def("load_slots", []() { not_implemented("load_slots"); },
        "Reload all slots from disk, clearing any that don't exist");
}

void define_save_slot_to_disk(py::module_& m) {
  m.def("save_slot_to_disk", [](py::object) { not_implemented("save_slot_to_disk"); }, py::arg("s"));
}

}  // namespace wendrel::binding
