#pragma once

// Shared pieces of the Python binding. Only engine/host_module*.cpp include this header; the
// engine core never sees Python.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "engine/clip.h"
#include "engine/engine_state.h"

namespace wendrel::binding {

namespace py = pybind11;

// Clips cross the boundary as float32 arrays of shape (N, 1). An array made from a stored clip
// views it read-only; the host can never edit a clip the engine holds.
py::object clip_to_py(const Clip& clip);
// Accepts none, an (N, 1) or (N,) array of any real dtype; copies into a new clip.
Clip clip_from_py(py::handle obj);

// Argument conversions shared by every binding file.
// Python ints and floats (anything with __float__ or __index__), not strings; a huge int raises
// OverflowError, as float(n) would.
double real_arg(py::handle v);
// None (the layer's default device) or an int. A wrong type raises TypeError, an int no device
// index can have OverflowError; both name the argument.
DeviceIndex device_arg(py::handle h, const char* name);
// The slot a number names, as the slot table would look it up: an int, or a float of integral
// value. nullopt: a number no slot can have.
std::optional<long long> slot_arg(py::handle s);
// A read-only (rows, 1) float32 view of `rows` samples that `owner` keeps alive.
py::object clip_rows_to_py(const Clip& owner, const float* data, std::size_t rows);

// Writes the engine's pending lines to the host's sys.stdout, in order. Call with the GIL held.
// One thread writes at a time; it writes every line that is pending, also those that arrive
// while it writes. A call while another write is in progress (on this thread, from inside the
// host's write(), or on another) returns at once and leaves its lines to that writer.
void flush_lines();

// Starts the thread that prints the lines of the engine's own threads (once, at the first call
// into the engine; loading starts no thread).
void ensure_printer();

// Releases the GIL for its scope. Unlike py::gil_scoped_release, its destructor may throw: on a
// daemon thread of the host, taking the GIL back while the interpreter finalizes ends the thread
// with a forced unwind, which must pass through here instead of terminating the process.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `run` with the GIL released, then prints the lines it produced, also when it failed. A
// daemon thread of the host that takes the GIL back while the interpreter finalizes is ended
// there by a forced unwind; that unwind passes straight through, and nothing on its way may
// touch Python, not even to print or to destroy the call's Python error.
template <class Run>
void run_released_then_flush(Run&& run) {
  ensure_printer();
  std::exception_ptr failure;
  PyThreadState* state = PyEval_SaveThread();
  try {
    run();
#if defined(__GLIBCXX__)
  } catch (const abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    failure = std::current_exception();
  }
#if defined(__GLIBCXX__)
  try {
    PyEval_RestoreThread(state);
  } catch (const abi::__forced_unwind&) {
    static_cast<void>(new std::exception_ptr(std::move(failure)));
    throw;
  }
#else
  PyEval_RestoreThread(state);
#endif
  flush_lines();
  if (failure) std::rethrow_exception(failure);
}

// Runs a core call with the GIL released, then prints the lines it produced.
template <class F>
auto call_core(F&& f) {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    run_released_then_flush([&] { f(); });
  } else {
    std::optional<Result> result;
    run_released_then_flush([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

// State items owned by the output subsystem, as the host sees them.
py::object playback_queue_snapshot();
py::object current_playback_thread_py();

[[noreturn]] void not_implemented(const char* name);

// The load sequence defines the functions in a fixed order, interleaved across subsystems; each
// subsystem's binding file defines its own functions.
void define_load_record_length(py::module_& m);
void define_reload_config(py::module_& m);
void define_apply_fade(py::module_& m);
void define_resample_pitch(py::module_& m);
void define_apply_speed(py::module_& m);
void define_slot_path(py::module_& m);
void define_grab_last(py::module_& m);
void define_audio_callback(py::module_& m);
void define_trigger_recovery(py::module_& m);
void define_start_capture(py::module_& m);
void define_start_passthrough(py::module_& m);
void define_load_slots(py::module_& m);
void define_save_slot_to_disk(py::module_& m);
void define_play_audio_safe(py::module_& m);
void define_start_dual_play(py::module_& m);
void define_capture_and_save(py::module_& m);
void define_play_slot(py::module_& m);
void define_pitch_play(py::module_& m);
void define_reverse_play(py::module_& m);
void define_local_play(py::module_& m);
void define_setup_hotkeys(py::module_& m);
void define_reload_hotkeys(py::module_& m);
void define_stop_playback(py::module_& m);
void define_init_engine(py::module_& m);

// Makes the binding pass ask the host's hotkey_config module for the key map.
void install_hotkey_provider();

// Extra, non-specified functions of a subsystem (for example test hooks), defined after the
// load sequence's functions.
void define_hotkey_extras(py::module_& m);

}  // namespace wendrel::binding
