#pragma once

// Shared pieces of the Python binding. Only python/*.cpp include this header; the engine core
// never sees Python.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "base/clip.h"
#include "device/audio_device.h"
#include "engine/engine_state.h"

namespace wendrel::binding {

namespace py = pybind11;

// Clips cross the boundary as float32 arrays of shape (N, 1). An array made from a stored clip
// views it read-only; the host can never edit a clip the engine holds.
py::object clip_to_py(const Clip& clip);
// Accepts none, an (N, 1) or (N,) array of any real dtype; copies into a new clip.
Clip clip_from_py(py::handle obj);
// Copies of fewer frames than this (a few microseconds) keep the GIL: giving it up would cost the
// caller more, as another thread may hold it for a whole switch interval before handing it back.
inline constexpr std::size_t kCopyWithGilFrames = 16384;
// A read-only (rows, 1) float32 view of `rows` samples that `owner` keeps alive.
py::object clip_rows_to_py(const Clip& owner, const float* data, std::size_t rows);

// Python ints and floats (anything with __float__ or __index__), not strings; a huge int raises
// OverflowError, as float(n) would.
double real_arg(py::handle v);
// None (the layer's default device) or an int. A wrong type raises TypeError, an int no device
// index can have OverflowError; both name the argument.
DeviceIndex device_arg(py::handle h, const char* name);
py::object device_to_py(DeviceIndex d);
// The slot a number names, as the slot table would look it up: an int, or a float of integral
// value. nullopt: a number no slot can have.
std::optional<long long> slot_arg(py::handle s);
// A Python int of any size as the exact whole number, and back.
WholeNumber whole_arg(py::handle v);
py::object whole_to_py(const WholeNumber& n);

// Writes the engine's pending lines to the host's sys.stdout, in order. Call with the GIL held.
// One thread writes at a time; it writes every line that is pending, also those that arrive
// while it writes. A call while another write is in progress (on this thread, from inside the
// host's write(), or on another) returns at once and leaves its lines to that writer.
void flush_lines();
// Starts the thread that prints the lines of the engine's own threads (once, at the first call
// into the engine; loading starts no thread).
void ensure_printer();
// An exit hook that runs before the engine's own shutdown hook: from then on the printer writes
// to the process's standard output.
void close_python_for_printer();
// True once the host's exit hooks have begun: from then on the engine's own threads never ask for
// the GIL, as the interpreter may end a thread that does, or abort when it has no thread state.
bool python_closing();

// Marks a host call in progress: the printer thread leaves the lines to the call's own flush
// meanwhile, so that a call's lines come out before whatever the host prints after it returns.
class HostCall {
 public:
  HostCall() noexcept;
  ~HostCall();
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;
};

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
  const HostCall in_call;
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

// How the core's errors reach the host: the exception Python itself would raise. Registered once.
void register_error_translations();

// The module's functions, grouped by the subsystem they reach.
void bind_config(py::module_& m);
void bind_dsp(py::module_& m);
void bind_bank(py::module_& m);
void bind_capture(py::module_& m);
void bind_output(py::module_& m);
void bind_hotkeys(py::module_& m);
void bind_engine(py::module_& m);

// The state items (settings, folders, streams, slots, ...) as live attributes of the module.
void bind_state_attributes(py::module_& m);

}  // namespace wendrel::binding
