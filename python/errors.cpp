// The core's errors as the exceptions Python itself raises for the same failures.

#include <filesystem>
#include <system_error>

#include "dsp/transforms.h"
#include "hotkeys/hotkey_service.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

// A file-system failure reaches the host as the OSError subclass Python itself would raise
// (FileExistsError, NotADirectoryError, PermissionError, ...), with errno, text and filename.
void set_os_error(const std::filesystem::filesystem_error& e) {
  const std::error_condition cond = e.code().default_error_condition();
  const int code = cond.category() == std::generic_category() ? cond.value() : e.code().value();
  py::object filename = e.path1().empty() ? py::object(py::none()) : py::object(py::str(e.path1().string()));
  py::object exc = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(PyExc_OSError, "isO", code, e.code().message().c_str(), filename.ptr()));
  if (!exc) return;  // the call's own error is set
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

}  // namespace

void register_error_translations() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ZeroSpeedError& e) {
      // A speed of 0 is the division by zero it makes in the length computation.
      PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const std::filesystem::filesystem_error& e) {
      set_os_error(e);
    } catch (const HotkeyError& e) {
      // A key text the service cannot read is a bad value of the caller's.
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
}

}  // namespace wendrel::binding
