#include "bank/slot_bank.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

// A Python int of any size; nullopt when it does not fit (no slot has such a number).
std::optional<long long> slot_number(py::handle s) {
  if (!py::isinstance<py::int_>(s))
    throw py::type_error("a slot number must be an int, not " + std::string(py::str(py::type::of(s).attr("__name__"))));
  return slot_arg(s);
}

}  // namespace

void bind_bank(py::module_& m) {
  m.def(
      "slot_path",
      [](py::object s) -> py::str {
        const std::optional<long long> n = slot_number(s);
        if (!n) throw py::value_error("slot number " + std::string(py::str(s)) + " is out of range");
        return py::str(call_core([&] { return engine().bank.path(*n).string(); }));
      },
      py::arg("s"), "slot_path(s)\n--\n\n");
  m.def("load_slots", [] { call_core([] { engine().bank.load(); }); },
        "load_slots()\n--\n\nReload all slots from disk, clearing any that don't exist");
  m.def(
      "save_slot_to_disk",
      [](py::object s) {
        const std::optional<long long> n = slot_number(s);
        if (!n) return;
        call_core([&] { engine().bank.save(*n); });
      },
      py::arg("s"), "save_slot_to_disk(s)\n--\n\n");
}

}  // namespace wendrel::binding
