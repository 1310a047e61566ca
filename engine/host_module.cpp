// The Python binding: the module the host loads, its load sequence, the live state attributes,
// the run loop and the line printer. Logic lives in the core; this file converts and forwards.

#include "engine/host_module.h"

#include <pybind11/eval.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "engine/audio_device_double.h"
#include "engine/audio_device_portaudio.h"
#include "capture/ring_buffer.h"
#include "engine/shutdown.h"
#include "config/config.h"
#include "hotkeys/hotkey_binding.h"
#include "hotkeys/hotkey_backend.h"

namespace wendrel::binding {
namespace {

constexpr const char* kModuleDoc = "Wendrel - Embeddable Engine (Clean Version)\n";

// --- printing -------------------------------------------------------------------------------

// One thread at a time writes the engine's lines, so that they come out in order: through the
// host's sys.stdout, or, once the host's exit hooks have begun, the printer thread straight to
// the process's standard output.
std::mutex g_writer_mutex;
std::condition_variable g_writer_free;
std::optional<std::thread::id> g_writer;  // guarded by g_writer_mutex
std::atomic<bool> g_printer_started{false};
std::atomic<int> g_printer_in_python{0};
std::atomic<bool> g_python_closed{false};  // the host's exit hooks have begun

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
  const bool written = call_write(out, line + "\n");
  Py_DECREF(out);
  if (!written) {
    PyErr_Clear();
    write_to_fd(line);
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
// into the engine. Waiting for another thread could wait forever: the host's write() may wait
// for this thread (a GUI toolkit that hands every write to its main thread).
bool claim_writer_for_python() {
  for (;;) {
    {
      std::lock_guard lock(g_writer_mutex);
      if (!g_writer) {
        g_writer = std::this_thread::get_id();
        return true;
      }
      if (*g_writer == std::this_thread::get_id() || !g_python_closed.load()) return false;
    }
    // Once the exit hooks are done, the interpreter ends the writer's thread at its next taking
    // of the GIL, and what it has not written is lost: during the hooks this thread writes its
    // lines itself, after that writer. The GIL is released meanwhile, as the writer may need it.
    GilRelease release;
    std::unique_lock lock(g_writer_mutex);
    g_writer_free.wait(lock, [] { return !g_writer; });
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
    r.wait_for_lines(0.02);
    if (!r.pending()) continue;
    g_printer_in_python.fetch_add(1);
    bool wrote = false;
    if (g_python_closed.load() || Py_IsFinalizing()) {
      g_printer_in_python.fetch_sub(1);
      if ((wrote = try_claim_writer())) write_pending(&write_to_fd);
    } else {
      PyGILState_STATE gil = PyGILState_Ensure();
      if ((wrote = try_claim_writer())) write_pending(&write_to_host);
      PyGILState_Release(gil);
      g_printer_in_python.fetch_sub(1);
    }
    // Another thread is writing, and writes these lines too.
    if (!wrote) sleep_seconds(0.005);
  }
}

// Runs as an exit hook before the engine's own shutdown hook: from here on the printer writes to
// the process's standard output, and a write it has begun through Python finishes first.
void close_python_for_printer() {
  flush_lines();
  g_python_closed.store(true);
  GilRelease release;
  while (g_printer_in_python.load() != 0) sleep_seconds(0.001);
}


// --- state attributes ---------------------------------------------------------------------------

py::object time_value(double t) { return t == 0.0 ? py::object(py::int_(0)) : py::object(py::float_(t)); }

py::object path_or_none(const std::shared_ptr<const std::filesystem::path>& p) {
  return p ? py::object(py::str(p->string())) : py::object(py::none());
}

py::object whole_to_py(const std::shared_ptr<const WholeNumber>& n) {
  return py::reinterpret_steal<py::object>(PyLong_FromString(n->decimal().c_str(), nullptr, 10));
}

py::object device_to_py(DeviceIndex d) { return d ? py::object(py::int_(*d)) : py::object(py::none()); }


py::object mapping_proxy(const py::dict& d) {
  return py::reinterpret_steal<py::object>(PyDictProxy_New(d.ptr()));
}

// Small Python-visible handles for the platform objects of the state.
struct StreamRef {
  StreamHandle stream;
};
struct EventRef {};
struct LockRef {
  std::function<bool()> locked;  // true while another thread holds the lock
};

template <class Mutex>
LockRef lock_ref(Mutex& m) {
  return LockRef{[&m] {
    if (!m.try_lock()) return true;
    m.unlock();
    return false;
  }};
}

py::object stream_to_py(const StreamHandle& s) { return s ? py::cast(StreamRef{s}) : py::object(py::none()); }

py::object get_state(const std::string& name) {
  EngineState& e = engine();
  if (name == "SAMPLE_RATE") return py::int_(SAMPLE_RATE);
  if (name == "CHANNELS") return py::int_(CHANNELS);
  if (name == "BUFFER_SECONDS") return py::float_(BUFFER_SECONDS);
  if (name == "DEFAULT_PLAY_SECONDS") return py::float_(DEFAULT_PLAY_SECONDS);
  if (name == "BLOCKSIZE_CAPTURE") return py::int_(BLOCKSIZE_CAPTURE);
  if (name == "FADE_MS") return py::int_(FADE_MS);
  if (name == "RATE_LIMIT_SECONDS") return py::float_(RATE_LIMIT_SECONDS);
  if (name == "OVERFLOW_THRESHOLD") return py::int_(OVERFLOW_THRESHOLD);
  if (name == "OVERFLOW_WINDOW") return py::int_(OVERFLOW_WINDOW);
  if (name == "RECOVERY_DELAY") return py::float_(RECOVERY_DELAY);
  if (name == "APPDIR") return py::str(e.appdir.string());
  if (name == "LOG_DIR") return py::str(e.log_dir.string());
  if (name == "CFG_PATH") return py::str(e.cfg_path.string());
  if (name == "BANK_DIR") return path_or_none(e.bank_dir.load());
  if (name == "play_seconds") return py::float_(e.settings.play_seconds.load());
  if (name == "mic_passthrough") return py::bool_(e.settings.mic_passthrough.load());
  if (name == "pitch_down") return whole_to_py(e.settings.pitch_down.load());
  if (name == "pitch_up") return whole_to_py(e.settings.pitch_up.load());
  if (name == "speed_multiplier") return py::float_(e.settings.speed_multiplier.load());
  if (name == "replay_volume") return whole_to_py(e.settings.replay_volume.load());
  if (name == "mic_volume") return py::float_(e.settings.mic_volume.load());
  if (name == "vmic_out_idx") return device_to_py(e.vmic_out_idx.load());
  if (name == "head_out_idx") return device_to_py(e.head_out_idx.load());
  if (name == "ring_buffer") return clip_to_py(call_core([] { return ring_buffer_rows(); }));
  if (name == "write_pos") {
    std::int64_t pos;
    {
      GilRelease release;
      std::lock_guard lock(e.capture.rb_lock);
      pos = e.capture.write_pos;
    }
    return py::int_(pos);
  }
  if (name == "overflow_count") return py::int_(e.capture.overflow_count.load());
  if (name == "overflow_timestamp") return time_value(e.capture.overflow_timestamp.load());
  if (name == "_capture_stream") return stream_to_py(e.streams.capture.load());
  if (name == "_passthrough_stream") return stream_to_py(e.streams.passthrough.load());
  if (name == "slots") {
    py::dict d;
    for (int s = 0; s < SLOT_COUNT; ++s) d[py::int_(s)] = clip_to_py(e.bank.slots[s].load());
    return mapping_proxy(d);
  }
  if (name == "slot_mtimes") {
    py::dict d;
    for (int s = 0; s < SLOT_COUNT; ++s) d[py::int_(s)] = time_value(e.bank.slot_mtimes[s].load());
    return mapping_proxy(d);
  }
  if (name == "playback_queue") return playback_queue_snapshot();
  if (name == "current_playback_thread") return current_playback_thread_py();
  if (name == "stop_playback_flag") return py::cast(EventRef{});
  if (name == "current_hotkeys") {
    // The snapshot is held for the whole loop: a binding pass on another thread replaces it.
    const auto map = e.hotkeys.current_hotkeys.load();
    py::dict d;
    for (const auto& [action, text] : *map) d[py::str(action)] = py::str(text);
    return mapping_proxy(d);
  }
  if (name == "_hotkey_handlers") {
    const auto texts = e.hotkeys.hotkey_handlers.load();
    py::list l;
    for (const auto& text : *texts) l.append(py::str(text));
    return l;
  }
  if (name == "_last_action") {
    const auto times = e.hotkeys.last_action.load();
    py::dict d;
    for (const auto& [key, t] : *times) d[py::str(key)] = py::float_(t);
    return mapping_proxy(d);
  }
  if (name == "rb_lock") return py::cast(lock_ref(e.capture.rb_lock));
  if (name == "_streams_lock") return py::cast(lock_ref(e.streams.streams_lock));
  if (name == "playback_lock") return py::cast(lock_ref(e.playback.playback_lock));
  throw py::attribute_error("module 'wendrel_engine_embeddable' has no attribute '" + name + "'");
}

const std::vector<std::string>& state_names() {
  static const std::vector<std::string> names = {
      "SAMPLE_RATE", "CHANNELS", "BUFFER_SECONDS", "DEFAULT_PLAY_SECONDS", "BLOCKSIZE_CAPTURE", "FADE_MS",
      "RATE_LIMIT_SECONDS", "OVERFLOW_THRESHOLD", "OVERFLOW_WINDOW", "RECOVERY_DELAY", "APPDIR", "LOG_DIR",
      "CFG_PATH", "BANK_DIR", "play_seconds", "mic_passthrough", "pitch_down", "pitch_up", "speed_multiplier",
      "replay_volume", "mic_volume", "vmic_out_idx", "head_out_idx", "ring_buffer", "write_pos", "rb_lock",
      "slots", "slot_mtimes", "current_hotkeys", "_capture_stream", "_passthrough_stream", "_streams_lock",
      "current_playback_thread", "stop_playback_flag", "playback_lock", "overflow_count", "overflow_timestamp",
      "playback_queue", "_hotkey_handlers", "_last_action"};
  return names;
}


std::shared_ptr<const WholeNumber> whole_from_py(py::handle v) {
  if (!py::isinstance<py::int_>(v)) throw py::type_error("expected an integer");
  return std::make_shared<const WholeNumber>(WholeNumber::from_decimal(std::string(py::str(v))));
}

constexpr double kMaxVolume = kMaxVolumeMagnitude;

std::string short_repr(py::handle v) {
  std::string text = py::repr(v);
  return text.size() <= 40 ? text : text.substr(0, 20) + "... (" + std::to_string(text.size()) + " digits)";
}

// Checks a volume before it is stored; the value stored is the host's own (replay_volume keeps
// its exact integer).
void check_volume(const char* name, py::handle v) {
  double d = 0.0;
  try {
    d = real_arg(v);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OverflowError)) throw;
    d = std::numeric_limits<double>::infinity();
  }
  if (!std::isfinite(d) || std::fabs(d) > kMaxVolume)
    throw py::value_error(std::string(name) + " must be a finite number from -1e36 to 1e36 (samples are scaled in " +
                          "32-bit float), not " + short_repr(v));
}

// Settings and device indices take effect when the host writes them; every other item is the
// engine's own and refuses the write.
void set_state(const std::string& name, py::handle v) {
  EngineState& e = engine();
  if (name == "play_seconds") return e.settings.play_seconds.store(real_arg(v));
  if (name == "mic_passthrough") return e.settings.mic_passthrough.store(py::bool_(py::reinterpret_borrow<py::object>(v)));
  if (name == "pitch_down") return e.settings.pitch_down.store(whole_from_py(v));
  if (name == "pitch_up") return e.settings.pitch_up.store(whole_from_py(v));
  if (name == "speed_multiplier") return e.settings.speed_multiplier.store(real_arg(v));
  if (name == "replay_volume") {
    std::shared_ptr<const WholeNumber> volume = whole_from_py(v);
    check_volume("replay_volume", v);
    return e.settings.replay_volume.store(std::move(volume));
  }
  if (name == "mic_volume") {
    check_volume("mic_volume", v);
    return e.settings.mic_volume.store(real_arg(v));
  }
  if (name == "vmic_out_idx") return e.vmic_out_idx.store(device_arg(v, "vmic_out_idx"));
  if (name == "head_out_idx") return e.head_out_idx.store(device_arg(v, "head_out_idx"));
  throw py::attribute_error("'" + name + "' is engine state that the host cannot replace");
}

const char* kModuleClassSource = R"PY(
import types as _types

class EngineModule(_types.ModuleType):
    """The engine module: state items read live from the engine."""

    def __getattr__(self, name):
        if name in _STATE_NAMES:
            return _get(name)
        raise AttributeError(f"module {self.__name__!r} has no attribute {name!r}")

    def __setattr__(self, name, value):
        if name in _STATE_NAMES:
            _set(name, value)
        else:
            super().__setattr__(name, value)

    def __delattr__(self, name):
        if name in _STATE_NAMES:
            raise AttributeError(f"{name!r} is engine state and cannot be deleted")
        super().__delattr__(name)

    def __dir__(self):
        return sorted(set(super().__dir__()) | _STATE_NAMES)
)PY";

void install_module_class(py::module_& m) {
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  scope["__name__"] = "wendrel_engine_embeddable";
  py::set names;
  for (const auto& n : state_names()) names.add(py::str(n));
  scope["_STATE_NAMES"] = py::frozenset(names);
  scope["_get"] = py::cpp_function([](const std::string& name) { return get_state(name); });
  scope["_set"] = py::cpp_function([](const std::string& name, py::object v) { set_state(name, v); });
  py::exec(kModuleClassSource, scope);
  m.attr("__class__") = scope["EngineModule"];
}

// --- handles ----------------------------------------------------------------------------------

void define_handle_types(py::module_& m) {
  py::class_<StreamRef>(m, "_Stream")
      .def_property_readonly("active", [](const StreamRef& s) { return s.stream->active(); })
      .def("__eq__", [](const StreamRef& a, py::object b) {
        return py::isinstance<StreamRef>(b) && a.stream == py::cast<const StreamRef&>(b).stream;
      })
      .def("__hash__", [](const StreamRef& s) { return std::hash<AudioStream*>()(s.stream.get()); });
  py::class_<EventRef>(m, "_Event")
      .def("set", [](EventRef&) { engine().playback.stop_playback_flag.set(); })
      .def("clear", [](EventRef&) { engine().playback.stop_playback_flag.clear(); })
      .def("is_set", [](EventRef&) { return engine().playback.stop_playback_flag.is_set(); });
  py::class_<LockRef>(m, "_Lock").def("locked", [](LockRef& l) {
    GilRelease release;
    return l.locked();
  });
}

// --- load-sequence helpers ----------------------------------------------------------------------

std::shared_ptr<AudioDevice> bind_audio_device() {
  const char* choice = std::getenv("WENDREL_AUDIO_BACKEND");
  std::string_view c = choice ? choice : "portaudio";
  if (c == "portaudio" || c.empty()) return make_portaudio_device();
  if (c == "double") return make_audio_device_double();
  throw std::runtime_error("WENDREL_AUDIO_BACKEND must be 'portaudio' or 'double', not '" + std::string(c) + "'");
}

std::filesystem::path appdata_from_environment() {
  const char* appdata = std::getenv("APPDATA");
  if (!appdata || !*appdata)
    throw std::runtime_error("APPDATA is not set: the engine needs it to find the application data folder");
  return appdata;
}

void shutdown_entry() {
  ensure_printer();
  call_core([] { shutdown_engine(); });
}

// Blocks until the host sets its flag, testing it every 0.1 s with the GIL released while asleep.
void main_with_stop_flag(py::object stop_flag) {
  py::object is_set = stop_flag.attr("is_set");
  try {
    while (!py::bool_(is_set())) {
      {
        GilRelease release;
        sleep_seconds(0.1);
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  } catch (py::error_already_set& err) {
    if (err.matches(PyExc_KeyboardInterrupt)) {
      shutdown_entry();
      return;
    }
    shutdown_entry();
    throw;
  } catch (...) {
    shutdown_entry();
    throw;
  }
  shutdown_entry();
}

py::list list_devices_py() {
  std::vector<DeviceInfo> devices = call_core([] { return engine().audio->list_devices(); });
  py::list out;
  for (const DeviceInfo& d : devices) {
    py::dict item;
    item["index"] = d.index;
    item["name"] = d.name;
    item["host_api"] = d.host_api;
    item["max_input_channels"] = d.max_input_channels;
    item["max_output_channels"] = d.max_output_channels;
    item["default_sample_rate"] = d.default_sample_rate;
    item["default_input"] = d.default_input;
    item["default_output"] = d.default_output;
    out.append(item);
  }
  return out;
}

void standalone_main() {
  py::print("Wendrel Engine - Standalone mode");
  py::print("This module should be imported by wendrel_gui_single_exe");
}

}  // namespace

py::object clip_rows_to_py(const Clip& owner, const float* data, std::size_t rows) {
  // The capsule keeps the clip alive for as long as the array lives.
  auto* keep = new Clip(owner);
  py::capsule capsule(keep, [](void* p) { delete static_cast<Clip*>(p); });
  py::array_t<float> arr({static_cast<py::ssize_t>(rows), py::ssize_t{1}},
                         {static_cast<py::ssize_t>(sizeof(float)), static_cast<py::ssize_t>(sizeof(float))}, data,
                         capsule);
  arr.attr("setflags")(py::arg("write") = false);
  return arr;
}

py::object clip_to_py(const Clip& clip) {
  if (!clip) return py::none();
  return clip_rows_to_py(clip, clip->data(), clip->size());
}

double real_arg(py::handle v) {
  if (py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v))
    throw py::type_error("expected a real number, got " + std::string(py::str(py::type::of(v).attr("__name__"))));
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

DeviceIndex device_arg(py::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  if (!py::isinstance<py::int_>(h))
    throw py::type_error(std::string(name) + ": a device index must be an integer or None, not " +
                         std::string(py::str(py::type::of(h).attr("__name__"))));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    PyErr_Format(PyExc_OverflowError, "%s: device index %S is out of range", name, h.ptr());
    throw py::error_already_set();
  }
  return static_cast<int>(v);
}

std::optional<long long> slot_arg(py::handle s) {
  if (py::isinstance<py::int_>(s)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(s.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  if (py::isinstance<py::float_>(s)) {
    const double d = py::cast<double>(s);
    if (std::floor(d) == d && std::fabs(d) < 1e18) return static_cast<long long>(d);
  }
  return std::nullopt;
}

Clip clip_from_py(py::handle obj) {
  if (obj.is_none()) return nullptr;
  auto arr = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(obj);
  if (!arr) throw py::type_error("a clip must be a numpy array of shape (N, 1) or (N,)");
  if (arr.ndim() > 2 || (arr.ndim() == 2 && arr.shape(1) != 1))
    throw py::value_error("a clip must have one column: shape (N, 1) or (N,)");
  const float* p = arr.data();
  return make_clip(Samples(p, p + arr.size()));
}

void flush_lines() {
  if (claim_writer_for_python()) write_pending(&write_to_host);
}

void ensure_printer() {
  if (!g_printer_started.exchange(true)) std::thread(printer_loop).detach();
}

[[noreturn]] void not_implemented(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not available in this build of the engine yet", name);
  throw py::error_already_set();
}

}  // namespace wendrel::binding

using namespace wendrel;
using namespace wendrel::binding;

PYBIND11_MODULE(wendrel_engine_embeddable, m, py::mod_gil_used()) {
  py::options options;
  options.disable_function_signatures();

  // 1. Documentation text.
  m.doc() = kModuleDoc;

  // 2. Outside components: the host's facilities, the audio device layer, the hotkey service.
  py::module_ atexit = py::module_::import("atexit");
  std::filesystem::path appdata = appdata_from_environment();
  std::shared_ptr<AudioDevice> audio = bind_audio_device();
  std::shared_ptr<HotkeyService> hotkeys = make_hotkey_service_from_environment();

  // 3. Constants, folders (created on disk), settings and the first state items.
  create_engine_state(appdata, std::move(audio), std::move(hotkeys));
  install_hotkey_provider();
  set_reload_hotkeys([] { reload_hotkeys(); });
  define_handle_types(m);
  install_module_class(m);

  // 4. to 7. The functions, in the order the engine defines them.
  define_load_record_length(m);
  define_reload_config(m);
  define_apply_fade(m);
  define_resample_pitch(m);
  define_apply_speed(m);
  define_slot_path(m);
  define_grab_last(m);
  define_audio_callback(m);
  define_trigger_recovery(m);
  define_start_capture(m);
  define_start_passthrough(m);
  define_load_slots(m);
  define_save_slot_to_disk(m);
  define_play_audio_safe(m);
  define_start_dual_play(m);
  define_capture_and_save(m);
  define_play_slot(m);
  define_pitch_play(m);
  define_reverse_play(m);
  define_local_play(m);
  define_setup_hotkeys(m);
  define_reload_hotkeys(m);
  define_stop_playback(m);
  define_init_engine(m);
  m.def("shutdown_engine", &shutdown_entry, "Clean shutdown");

  // 8. The exit hook.
  atexit.attr("register")(m.attr("shutdown_engine"));
  // Exit hooks run last-registered first, so this one runs before shutdown_engine.
  atexit.attr("register")(py::cpp_function(&close_python_for_printer));

  // 9. __all__.
  m.attr("__all__") = py::make_tuple("init_engine", "shutdown_engine", "reload_config", "reload_hotkeys");
  m.attr("__all__") = py::list(m.attr("__all__"));

  // 10. The run loop.
  m.def("main_with_stop_flag", &main_with_stop_flag, py::arg("stop_flag"), "Main loop that can be stopped externally");

  // Beyond the load sequence: a device listing in PortAudio's numbering, and subsystem extras.
  m.def("list_devices", &list_devices_py,
        "List the audio devices: index, name, host API, channel counts, default sample rate, defaults.");
  m.def("_standalone_main", &standalone_main, "Print the two lines of the module run as a main program.");
  define_hotkey_extras(m);
}
