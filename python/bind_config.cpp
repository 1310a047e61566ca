/*
 * Binds the configuration calls: loading the record length and reloading the whole config each run
 * inside call_core, and check_setting checks one key and its JSON value without changing anything.
 */
#include <optional>
#include <string>

#include "config/config.h"
#include "engine/reload.h"
#include "python/module.h"

namespace wendrel::binding {

void bind_config(py::module_& m) {
  m.def("load_record_length", [] { call_core([] { load_record_length(engine().config, engine().reporter); }); },
        "load_record_length()\n--\n\nLoad configuration from GUI config file");
  m.def("reload_config", [] { call_core([] { reload_config(engine()); }); },
        "reload_config()\n--\n\nReload config and update bank directory for active profile");
  m.def(
      "check_setting",
      [](const std::string& key, const std::string& value) {
        // check_setting gives nullopt for an accepted value, and otherwise the one-line problem,
        // which becomes the ValueError text.
        if (std::optional<std::string> problem = check_setting(key, value)) throw py::value_error(*problem);
      },
      py::arg("key"), py::arg("value"),
      "check_setting(key, value)\n--\n\nRaise ValueError, with one line naming the known settings or what the "
      "setting takes,\nunless the JSON text value is a value that reload_config takes for the config.json key.\n"
      "For a host that writes config.json; a truth setting takes only true or false.");
}

}  // namespace wendrel::binding
