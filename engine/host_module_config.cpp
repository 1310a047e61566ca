/*
 * Registers the configuration host functions load_record_length and reload_config, neither taking
 * arguments; both bodies pass their names to not_implemented, which never returns.
 */
#include "engine/host_module.h"

namespace wendrel::binding {

void define_load_record_length(py::module_& m) {
  m.def("load_record_length", []() { not_implemented("load_record_length"); }, "Load configuration from GUI config file");
}

void define_reload_config(py::module_& m) {
  m.def("reload_config", []() { not_implemented("reload_config"); },
        "Reload config and update bank directory for active profile");
}

}  // namespace wendrel::binding
