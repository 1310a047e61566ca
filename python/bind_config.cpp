#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

// A file-system failure reaches the host as the OSError subclass Python itself would raise
// (FileExistsError, NotADirectoryError, PermissionError, ...), with errno, text and filename.
[[noreturn]] void raise_os_error(const std::filesystem::filesystem_error& e) {
  const std::error_condition cond = e.code().default_error_condition();
  const int code = cond.category() == std::generic_category() ? cond.value() : e.code().value();
  py::object filename = e.path1().empty() ? py::object(py::none()) : py::object(py::str(e.path1().string()));
  py::object exc = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(PyExc_OSError, "isO", code, e.code().message().c_str(), filename.ptr()));
  if (!exc) throw py::error_already_set();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

template <class F>
void call_with_os_errors(F&& f) {
  try {
    call_core(std::forward<F>(f));
  } catch (const std::filesystem::filesystem_error& e) {
    raise_os_error(e);
  }
}

}  // namespace

void define_load_record_length(py::module_& m) {
  m.def("load_record_length", []() { call_with_os_errors([] { load_record_length(); }); },
        "Load configuration from GUI config file");
}

void define_reload_config(py::module_& m) {
  m.def("reload_config", []() { call_with_os_errors([] { reload_config(); }); },
        "Reload config and update bank directory for active profile");
}

}  // namespace wendrel::binding
