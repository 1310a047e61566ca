/*
 * Binds the slot bank's queries and disk operations for Python: a slot's path, reloading every
 * slot, saving one, and a slot's loudness and waveform thumbnail. Each slot argument first goes
 * through slot_number, which raises TypeError for a non-int and gives nullopt for an int too large
 * to convert. Each entry point then answers that nullopt its own way: slot_path raises ValueError,
 * save_slot_to_disk does nothing, and the two measurement queries return None, as for an empty
 * slot. Python objects are read and built outside call_core, and only the engine work runs inside
 * it.
 */
#include <span>

#include "bank/slot_bank.h"
#include "engine/slot_actions.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

// A Python int of any size; nullopt when it does not fit (no slot has such a number).
std::optional<long long> slot_number(py::handle s) {
  // A bool passes this test, because bool is a subclass of int in Python; slot_peaks rejects bools
  // for its width separately.
  if (!py::isinstance<py::int_>(s))
    throw py::type_error("a slot number must be an int, not " + std::string(py::str(py::type::of(s).attr("__name__"))));
  return slot_arg(s);
}

py::object slot_loudness_py(py::object s) {
  const std::optional<long long> n = slot_number(s);
  if (!n) return py::none();
  const std::optional<SlotLoudness> loudness = call_core([&] { return slot_loudness(engine(), *n); });
  // A nullopt from slot_loudness is the empty slot, which is reported as None.
  if (!loudness) return py::none();
  py::dict d;
  d["integrated_lufs"] = loudness->integrated_lufs;
  d["true_peak_dbtp"] = loudness->true_peak_dbtp;
  d["gain_db"] = loudness->gain_db;
  return d;
}

py::object slot_peaks_py(py::object s, py::object width) {
  // Without the bool check, True would count as an int and become a width of 1.
  if (!py::isinstance<py::int_>(width) || PyBool_Check(width.ptr()))
    throw py::type_error("width must be an int, not " + std::string(py::str(py::type::of(width).attr("__name__"))));
  const std::optional<long long> columns = slot_arg(width);
  // The unsigned cast runs only after columns is known to be at least 1, so no negative value
  // wraps: width 0 fails the first test, and any width above kMaxColumns fails the last.
  if (!columns || *columns < 1 || static_cast<unsigned long long>(*columns) > PeakSummary::kMaxColumns)
    throw py::value_error("width must be 1 to " + std::to_string(PeakSummary::kMaxColumns) + ", not " +
                          std::string(py::repr(width)));
  // The width is checked before the slot, so a bad width raises even for an empty or out-of-range
  // slot.
  const std::optional<long long> n = slot_number(s);
  if (!n) return py::none();
  // Holding this shared_ptr keeps the measured clip alive through the draw below.
  const std::shared_ptr<const MeasuredClip> slot = engine().bank.measured(*n);
  if (!slot) return py::none();
  const auto w = static_cast<std::size_t>(*columns);
  // Shape (w, 2) in C order is 2 * w floats, the span that draw fills; row i holds the least and
  // greatest sample of column i.
  py::array_t<float> out({static_cast<py::ssize_t>(w), py::ssize_t{2}});
  float* data = out.mutable_data();
  // The array is not yet the host's: nobody else can see it while the GIL is released.
  call_core([&] { slot->measure().peaks.draw(w, std::span<float>(data, 2 * w)); });
  return out;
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
  m.def("slot_loudness", &slot_loudness_py, py::arg("n"),
        "slot_loudness(n)\n--\n\nThe loudness of slot n as measured when it was captured or loaded: a dict with "
        "integrated_lufs\n(ITU-R BS.1770-4 with the EBU R128 gates; a clip under 0.4 s is measured whole), "
        "true_peak_dbtp, and\ngain_db, the gain a play of the slot applies now toward loudness_target_lufs "
        "(0.0 while the\ntarget is off, and for silence, whose loudness and peak are -inf). None for an empty "
        "slot.\nWaits the few milliseconds of a measurement still being taken.");
  m.def("slot_peaks", &slot_peaks_py, py::arg("n"), py::arg("width"),
        "slot_peaks(n, width)\n--\n\nA waveform thumbnail of slot n: a float32 array of shape (width, 2), each "
        "row the least and the\ngreatest sample of one of width equal columns across the clip (zeros for a clip "
        "of no frames).\nDrawn from the peaks kept when the slot was captured or loaded, not from the clip. width "
        "is 1 to\n65536 (ValueError otherwise). None for an empty slot.");
}

}  // namespace wendrel::binding
