#include "config/config.h"
#include "engine/reload.h"
#include "python/module.h"

namespace wendrel::binding {

void bind_config(py::module_& m) {
  m.def("load_record_length", [] { call_core([] { load_record_length(engine().config, engine().reporter); }); },
        "load_record_length()\n--\n\nLoad configuration from GUI config file");
  m.def("reload_config", [] { call_core([] { reload_config(engine()); }); },
        "reload_config()\n--\n\nReload config and update bank directory for active profile");
}

}  // namespace wendrel::binding
