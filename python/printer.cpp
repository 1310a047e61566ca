// The lines of the engine, written where Python's own print() would write them: the host's
// current sys.stdout, in the order the engine produced them.

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

bool g_writing = false;  // one writer at a time keeps the lines in order; only read and written with the GIL held
std::atomic<bool> g_printer_started{false};

void write_to_fd(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void write_to_host(const std::string& line) {
  try {
    py::object out = py::module_::import("sys").attr("stdout");
    if (out.is_none()) return;
    out.attr("write")(line);
    out.attr("write")("\n");
  } catch (py::error_already_set&) {
    write_to_fd(line);
  }
}

// Lines from the engine's own threads are printed by this thread. It never holds the GIL while
// waiting. Once the host's exit hooks have run it must never ask for the GIL again: a thread that
// asks while the interpreter finalizes is ended by Python in the middle of its C++ frames.
std::atomic<int> g_printer_in_python{0};
std::atomic<bool> g_python_closed{false};

void printer_loop() {
  for (;;) {
    Reporter& r = engine().reporter;
    r.wait_for_lines(0.02);
    if (!r.pending()) continue;
    g_printer_in_python.fetch_add(1);
    if (g_python_closed.load() || Py_IsFinalizing()) {
      g_printer_in_python.fetch_sub(1);
      for (const std::string& line : engine().reporter.take_all()) write_to_fd(line);
      continue;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    flush_lines();
    PyGILState_Release(gil);
    g_printer_in_python.fetch_sub(1);
  }
}

}  // namespace

void close_python_for_printer() {
  flush_lines();
  g_python_closed.store(true);
  GilRelease release;
  while (g_printer_in_python.load() != 0) sleep_seconds(0.001);
}

void flush_lines() {
  while (g_writing) {
    GilRelease release;
    sleep_seconds(0.001);
  }
  g_writing = true;
  for (;;) {
    std::vector<std::string> batch = engine().reporter.take_all();
    if (batch.empty()) break;
    for (const std::string& line : batch) write_to_host(line);
  }
  g_writing = false;
}

void ensure_printer() {
  if (!g_printer_started.exchange(true)) std::thread(printer_loop).detach();
}

}  // namespace wendrel::binding
