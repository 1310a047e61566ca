// The lines of the engine, written where Python's own print() would write them: the host's
// current sys.stdout, in the order the engine produced them.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

// A line from a real-time callback wakes no one (a wake-up is a system call there); the printer
// looks for one this often, so an idle engine's process wakes 10 times a second for it, not 50.
// Every other line wakes the printer at once.
constexpr double kRealtimeLinePoll = 0.1;

// One thread at a time writes the engine's lines, so that they come out in order: through the
// host's sys.stdout, or, once the host's exit hooks have begun, the printer thread straight to
// the process's standard output.
std::mutex g_writer_mutex;
std::condition_variable g_writer_free;
std::optional<std::thread::id> g_writer;  // guarded by g_writer_mutex
std::atomic<bool> g_printer_started{false};
std::atomic<int> g_printer_in_python{0};
std::atomic<bool> g_python_closed{false};  // the host's exit hooks have begun
// The host's write() runs on this thread now. The exit hook waits for such a write to end, so
// engine calls the host makes from inside it may still use Python.
thread_local bool g_inside_host_write = false;
std::atomic<int> g_host_calls{0};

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

bool call_write(PyObject* out, const std::string& text) {
  PyObject* result = PyObject_CallMethod(out, "write", "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!result) return false;
  Py_DECREF(result);
  return true;
}

// Raw references only: a daemon thread that the interpreter ends inside one of these calls
// unwinds through here, and no destructor may then touch Python.
void write_to_host(const std::string& line) {
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out == Py_None) return;
  if (!out) {
    write_to_fd(line);
    return;
  }
  // One write() per line, end of line included: a host thread printing at the same time can then
  // never land inside an engine line.
  Py_INCREF(out);
  g_inside_host_write = true;
  // A Ctrl-C that arrived during the host's call is raised by the first Python code that runs,
  // which may be a write() of the host's own: the interrupt belongs to the call, so the line is
  // written again and the interrupt made pending anew, for the call to raise when it returns.
  bool written = call_write(out, line + "\n");
  bool interrupted = false;
  if (!written && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    PyErr_Clear();
    interrupted = true;
    written = call_write(out, line + "\n");
  }
  g_inside_host_write = false;
  Py_DECREF(out);
  if (!written) {
    PyErr_Clear();
    write_to_fd(line);
  }
  if (interrupted) PyErr_SetInterrupt();
}

// With the GIL held.
void flush_host_stdout() {
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (!out || out == Py_None) return;
  PyObject* result = PyObject_CallMethod(out, "flush", nullptr);
  if (result) {
    Py_DECREF(result);
  } else {
    PyErr_Clear();
  }
}

bool try_claim_writer() {
  std::lock_guard lock(g_writer_mutex);
  if (g_writer) return false;
  g_writer = std::this_thread::get_id();
  return true;
}

// Called with the GIL held. False: the lines are left to the thread that is writing, which
// writes them after the line in hand. That is this thread itself when the host's write() called
// into the engine.
//
// Another thread that is writing (the printer, whose write() lets the GIL go while the text goes
// out) is waited for, with the GIL released, so that a call's lines come out before the call
// returns and before what the host prints next. Not for longer than kWaitForWriter: the host's
// write() may wait for this thread (a GUI toolkit that hands every write to its main thread), and
// waiting for it would wait forever.
constexpr auto kWaitForWriter = std::chrono::milliseconds(250);

bool claim_writer_for_python() {
  bool waited = false;
  for (;;) {
    {
      std::lock_guard lock(g_writer_mutex);
      if (!g_writer) {
        g_writer = std::this_thread::get_id();
        return true;
      }
      if (*g_writer == std::this_thread::get_id() || (waited && !g_python_closed.load())) return false;
    }
    // Once the exit hooks are done, the interpreter ends the writer's thread at its next taking
    // of the GIL, and what it has not written is lost: during the hooks this thread writes its
    // lines itself, after that writer, however long that takes.
    GilRelease release;
    std::unique_lock lock(g_writer_mutex);
    if (g_python_closed.load()) {
      g_writer_free.wait(lock, [] { return !g_writer; });
    } else {
      g_writer_free.wait_for(lock, kWaitForWriter, [] { return !g_writer; });
      waited = true;
    }
  }
}

// With g_writer_mutex held.
void give_up_writer() {
  g_writer.reset();
  g_writer_free.notify_all();
}

// As the writer: writes every pending line in order, including those that arrive meanwhile, then
// gives the role up. A write that ends the thread gives it up as well.
void write_pending(void (*write)(const std::string&)) {
  struct GiveUpOnUnwind {
    bool given_up = false;
    ~GiveUpOnUnwind() {
      if (given_up) return;
      std::lock_guard lock(g_writer_mutex);
      give_up_writer();
    }
  } guard;
  Reporter& r = engine().reporter;
  for (;;) {
    for (const std::string& line : r.take_all()) write(line);
    // Decided under the lock: a thread that finds this one writing leaves its lines to it.
    std::lock_guard lock(g_writer_mutex);
    if (!r.pending()) {
      give_up_writer();
      guard.given_up = true;
      return;
    }
  }
}

// Lines from the engine's own threads are printed by this thread. It never holds the GIL while
// waiting. Once the host's exit hooks have run it must never ask for the GIL again: a thread that
// asks while the interpreter finalizes is ended by Python in the middle of its C++ frames.
void printer_loop() {
  for (;;) {
    Reporter& r = engine().reporter;
    r.wait_for_lines(kRealtimeLinePoll);
    if (!r.pending()) continue;
    g_printer_in_python.fetch_add(1);
    bool wrote = false;
    if (g_python_closed.load() || Py_IsFinalizing()) {
      g_printer_in_python.fetch_sub(1);
      if ((wrote = try_claim_writer())) write_pending(&write_to_fd);
    } else if (g_host_calls.load() > 0) {
      g_printer_in_python.fetch_sub(1);
    } else {
      PyGILState_STATE gil = PyGILState_Ensure();
      // Host calls begin with the GIL held, so none can begin while this thread holds it.
      if (g_host_calls.load() == 0 && (wrote = try_claim_writer())) write_pending(&write_to_host);
      PyGILState_Release(gil);
      g_printer_in_python.fetch_sub(1);
    }
    // Another thread is writing, and writes these lines too.
    if (!wrote) sleep_seconds(0.005);
  }
}

}  // namespace

// Runs as an exit hook before the engine's own shutdown hook: from here on the printer writes to
// the process's standard output, and a write it has begun through Python finishes first. What
// went through the host's sys.stdout leaves its buffer first: written to a pipe or a file, it
// would otherwise come out at the interpreter's end, after the lines written straight to the
// descriptor since.
void close_python_for_printer() {
  flush_lines();
  flush_host_stdout();
  g_python_closed.store(true);
  {
    GilRelease release;
    while (g_printer_in_python.load() != 0) sleep_seconds(0.001);
  }
  flush_host_stdout();
}

HostCall::HostCall() noexcept { g_host_calls.fetch_add(1); }
HostCall::~HostCall() { g_host_calls.fetch_sub(1); }

bool python_closing() { return Py_IsFinalizing() || (g_python_closed.load() && !g_inside_host_write); }

void flush_lines() {
  if (claim_writer_for_python()) write_pending(&write_to_host);
}

void ensure_printer() {
  if (!g_printer_started.exchange(true)) std::thread(printer_loop).detach();
}

}  // namespace wendrel::binding
