// The engine's state items as attributes of the module. Reading one gives the live engine value;
// writing one either takes effect (settings, device indices) or raises: it never shadows the
// engine's value with a module attribute.

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "base/audio_format.h"
#include "capture/capture.h"
#include "config/config.h"
#include "config/settings.h"
#include "engine/hotkey_binding.h"
#include "output/output.h"
#include "python/module.h"

namespace wendrel::binding {
namespace {

constexpr const char* kModuleName = "wendrel_engine_embeddable";

// Small Python-visible handles for the platform objects of the state.
struct StreamRef {
  // __eq__ and __hash__ compare the stream object the handle points to, so two reads of the same
  // stream compare equal even though each read creates a new wrapper.
  StreamHandle stream;
};
// Holds no state: every method goes to engine().output.stop_playback_flag, so each wrapper acts on
// the same flag.
struct EventRef {};
struct LockRef {
  std::function<bool()> locked;  // true while another thread holds the lock
};

// A time of exactly 0.0 (nothing recorded yet) reads as int 0; any other time, e.g. 12.5, reads as
// a float.
py::object time_value(double t) { return t == 0.0 ? py::object(py::int_(0)) : py::object(py::float_(t)); }

// The proxy takes a new reference to d and offers no way to add, change or remove keys.
py::object mapping_proxy(const py::dict& d) { return py::reinterpret_steal<py::object>(PyDictProxy_New(d.ptr())); }

py::object stream_to_py(const StreamHandle& s) { return s ? py::cast(StreamRef{s}) : py::object(py::none()); }

py::object whole_setting(const Shared<WholeNumber>& n) { return whole_to_py(*n.load()); }

// Each read builds a new dict with keys 0 to SLOT_COUNT-1; empty slots map to None, filled ones to
// read-only views.
py::object slots_py(EngineState& e) {
  py::dict d;
  for (int s = 0; s < SLOT_COUNT; ++s) d[py::int_(s)] = clip_to_py(e.bank.get(s));
  return mapping_proxy(d);
}

py::object slot_mtimes_py(EngineState& e) {
  py::dict d;
  for (int s = 0; s < SLOT_COUNT; ++s) d[py::int_(s)] = time_value(e.bank.mtime(s));
  return mapping_proxy(d);
}

py::object playback_queue_py(EngineState& e) {
  std::vector<MixQueue::Pending> pending;
  {
    // finished is declared before queue, so its destructor runs after the queue access has ended.
    GilRelease release;
    std::vector<Clip> finished;  // released after the access ends, off the real-time thread
    auto queue = e.output.playback_queue.access();
    queue->take_finished(finished);
    pending = queue->snapshot();
  }
  // The arrays are built after the GIL is back; each view keeps a copy of its entry's clip, so the
  // clip finishing later cannot free the samples it shows.
  py::list out;
  for (const auto& p : pending) out.append(clip_rows_to_py(p.clip, p.data(), p.rows()));
  return out;
}

py::object current_playback_thread_py(EngineState& e) {
  std::shared_ptr<PlaybackThread> t = e.output.current_playback_thread.load();
  // None while no playback thread is current.
  return t ? py::cast(t) : py::object(py::none());
}

std::string short_repr(py::handle v) {
  std::string text = py::repr(v);
  // A repr longer than 40 characters is cut: a 310-character int repr shows its first 20
  // characters, then "... (310 digits)".
  return text.size() <= 40 ? text : text.substr(0, 20) + "... (" + std::to_string(text.size()) + " digits)";
}

// Checks a volume before it is stored; the value stored is the host's own (replay_volume keeps
// its exact integer). The bound is the configuration file's, so both agree on what a volume is.
void check_volume(const char* name, py::handle v) {
  double d = 0.0;
  try {
    d = real_arg(v);
  } catch (py::error_already_set& e) {
    // Other errors, such as the TypeError for a string, pass through unchanged.
    if (!e.matches(PyExc_OverflowError)) throw;
    // 10**400 overflows a double; as infinity it fails the check below and raises ValueError with
    // the volume's message.
    d = std::numeric_limits<double>::infinity();
  }
  // NaN and infinities fail isfinite, so only a finite value no larger in magnitude than
  // kMaxVolumeMagnitude passes.
  if (!std::isfinite(d) || std::fabs(d) > kMaxVolumeMagnitude)
    throw py::value_error(std::string(name) + " must be a finite number from -1e36 to 1e36 (samples are scaled in " +
                          "32-bit float), not " + short_repr(v));
}

// A read-only mapping of text keys, the values converted by `value`.
template <class Pairs, class Value>
py::object text_mapping(const Pairs& pairs, Value value) {
  py::dict d;
  // If two keys produce the same str, the later value replaces the earlier one.
  for (const auto& [key, v] : pairs) d[py::str(key)] = value(v);
  return mapping_proxy(d);
}

py::object current_hotkeys_py(EngineState& e) {
  return text_mapping(*e.hotkeys.current_hotkeys.load(), [](const std::string& text) { return py::str(text); });
}

py::object hotkey_handlers_py(EngineState& e) {
  // The snapshot is held for the whole loop: a binding pass on another thread replaces it.
  const auto texts = e.hotkeys.hotkey_handlers.load();
  py::list l;
  for (const auto& text : *texts) l.append(py::str(text));
  return l;
}

py::object last_action_py(EngineState& e) {
  return text_mapping(*e.hotkeys.last_action.load(), [](double t) { return py::float_(t); });
}

py::object write_pos_py(EngineState& e) {
  // The position is read with the GIL released; py::int_ is built only once the GIL is back,
  // because it needs the GIL.
  std::int64_t pos;
  {
    GilRelease release;
    pos = e.capture.ring.write_pos();
  }
  return py::int_(pos);
}

// The predicate is stored, not its result, so each locked() call on the returned object checks
// again.
py::object locked_by_other(std::function<bool()> locked) { return py::cast(LockRef{std::move(locked)}); }

struct StateAttribute {
  const char* name;
  // Each read calls get, which builds a new Python object from the current engine value.
  py::object (*get)(EngineState& e);
  void (*set)(EngineState& e, py::handle value);  // null: the engine's own, the host cannot replace it
};

// Every state item the module shows, in the order of the engine's state.
const StateAttribute kStateAttributes[] = {
    {"SAMPLE_RATE", [](EngineState&) -> py::object { return py::int_(SAMPLE_RATE); }, nullptr},
    {"CHANNELS", [](EngineState&) -> py::object { return py::int_(CHANNELS); }, nullptr},
    {"BUFFER_SECONDS", [](EngineState&) -> py::object { return py::float_(BUFFER_SECONDS); }, nullptr},
    {"DEFAULT_PLAY_SECONDS", [](EngineState&) -> py::object { return py::float_(DEFAULT_PLAY_SECONDS); }, nullptr},
    {"BLOCKSIZE_CAPTURE", [](EngineState&) -> py::object { return py::int_(BLOCKSIZE_CAPTURE); }, nullptr},
    {"FADE_MS", [](EngineState&) -> py::object { return py::int_(FADE_MS); }, nullptr},
    {"RATE_LIMIT_SECONDS", [](EngineState&) -> py::object { return py::float_(RATE_LIMIT_SECONDS); }, nullptr},
    {"OVERFLOW_THRESHOLD", [](EngineState&) -> py::object { return py::int_(OVERFLOW_THRESHOLD); }, nullptr},
    {"OVERFLOW_WINDOW", [](EngineState&) -> py::object { return py::int_(OVERFLOW_WINDOW); }, nullptr},
    {"RECOVERY_DELAY", [](EngineState&) -> py::object { return py::float_(RECOVERY_DELAY); }, nullptr},
    {"APPDIR", [](EngineState& e) -> py::object { return py::str(e.config.appdir.string()); }, nullptr},
    {"LOG_DIR", [](EngineState& e) -> py::object { return py::str(e.config.log_dir.string()); }, nullptr},
    {"CFG_PATH", [](EngineState& e) -> py::object { return py::str(e.config.cfg_path.string()); }, nullptr},
    {"BANK_DIR",
     [](EngineState& e) -> py::object {
       // Loaded once, so the null test and the path text come from the same value; None when no
       // bank folder is set.
       auto dir = e.config.bank_dir.load();
       return dir ? py::object(py::str(dir->string())) : py::object(py::none());
     },
     nullptr},
    {"play_seconds", [](EngineState& e) -> py::object { return py::float_(e.config.settings.play_seconds.load()); },
     [](EngineState& e, py::handle v) { e.config.settings.play_seconds.store(real_arg(v)); }},
    {"mic_passthrough",
     [](EngineState& e) -> py::object { return py::bool_(e.config.settings.mic_passthrough.load()); },
     [](EngineState& e, py::handle v) {
       // py::bool_ applies Python truthiness, so 0, "" or [] store false and any truthy object
       // stores true.
       e.config.settings.mic_passthrough.store(py::bool_(py::reinterpret_borrow<py::object>(v)));
     }},
    {"pitch_down", [](EngineState& e) { return whole_setting(e.config.settings.pitch_down); },
     [](EngineState& e, py::handle v) { e.config.settings.pitch_down.store_value(whole_arg(v)); }},
    {"pitch_up", [](EngineState& e) { return whole_setting(e.config.settings.pitch_up); },
     [](EngineState& e, py::handle v) { e.config.settings.pitch_up.store_value(whole_arg(v)); }},
    {"speed_multiplier",
     [](EngineState& e) -> py::object { return py::float_(e.config.settings.speed_multiplier.load()); },
     [](EngineState& e, py::handle v) { e.config.settings.speed_multiplier.store(real_arg(v)); }},
    {"replay_volume", [](EngineState& e) { return whole_setting(e.config.settings.replay_volume); },
     [](EngineState& e, py::handle v) {
       // whole_arg runs first, so a float raises TypeError before the range check. The exact
       // integer is stored, not the double that check_volume tested; 10**37 passes whole_arg but
       // fails check_volume.
       WholeNumber volume = whole_arg(v);
       check_volume("replay_volume", v);
       e.config.settings.replay_volume.store_value(std::move(volume));
     }},
    {"mic_volume", [](EngineState& e) -> py::object { return py::float_(e.config.settings.mic_volume.load()); },
     [](EngineState& e, py::handle v) {
       // Checked before storing, so a refused value leaves the old volume in place.
       check_volume("mic_volume", v);
       e.config.settings.mic_volume.store(real_arg(v));
     }},
    {"vmic_out_idx", [](EngineState& e) { return device_to_py(e.output.vmic_out_idx.load()); },
     [](EngineState& e, py::handle v) { e.output.vmic_out_idx.store(device_arg(v, "vmic_out_idx")); }},
    {"head_out_idx", [](EngineState& e) { return device_to_py(e.output.head_out_idx.load()); },
     [](EngineState& e, py::handle v) { e.output.head_out_idx.store(device_arg(v, "head_out_idx")); }},
    {"ring_buffer", [](EngineState& e) { return clip_to_py(call_core([&e] { return e.capture.ring.rows(); })); },
     nullptr},
    {"write_pos", write_pos_py, nullptr},
    {"rb_lock", [](EngineState& e) { return locked_by_other([&e] { return e.capture.ring.busy(); }); }, nullptr},
    {"slots", slots_py, nullptr},
    {"slot_mtimes", slot_mtimes_py, nullptr},
    {"current_hotkeys", current_hotkeys_py, nullptr},
    {"_capture_stream", [](EngineState& e) { return stream_to_py(e.capture.stream.load()); }, nullptr},
    {"_passthrough_stream", [](EngineState& e) { return stream_to_py(e.output.passthrough.load()); }, nullptr},
    {"passthrough_target_ms",
     [](EngineState& e) -> py::object {
       const auto ms = e.output.path.requested_target_ms();
       // None while no target has been requested.
       return ms ? py::object(py::float_(*ms)) : py::object(py::none());
     },
     [](EngineState& e, py::handle v) {
       // True would read as 1 ms: a slip of the host's, not a delay.
       if (PyBool_Check(v.ptr()))
         throw py::type_error("passthrough_target_ms must be a number of milliseconds or None, not bool");
       // None clears the requested target; a number goes through real_arg, so a string raises
       // TypeError.
       e.output.path.set_target_ms(v.is_none() ? std::nullopt : std::optional<double>(real_arg(v)));
     }},
    {"_streams_lock",
     [](EngineState& e) {
       return locked_by_other([&e] {
         // try_lock succeeds only if no thread holds the lock, and the lock is released at once,
         // so checking never keeps it held.
         if (!e.streams_lock.try_lock()) return true;
         e.streams_lock.unlock();
         return false;
       });
     },
     nullptr},
    {"current_playback_thread", current_playback_thread_py, nullptr},
    {"stop_playback_flag", [](EngineState&) { return py::cast(EventRef{}); }, nullptr},
    {"playback_lock", [](EngineState& e) { return locked_by_other([&e] { return e.output.playback_queue.busy(); }); },
     nullptr},
    {"overflow_count", [](EngineState& e) -> py::object { return py::int_(e.capture.overflow.count.load()); },
     nullptr},
    {"overflow_timestamp", [](EngineState& e) { return time_value(e.capture.overflow.timestamp.load()); }, nullptr},
    {"playback_queue", playback_queue_py, nullptr},
    {"_hotkey_handlers", hotkey_handlers_py, nullptr},
    {"_last_action", last_action_py, nullptr},
};

// Linear search by exact name; nullptr means the name is not engine state and is handled as an
// ordinary module attribute.
const StateAttribute* find_attribute(const std::string& name) {
  for (const StateAttribute& a : kStateAttributes)
    if (name == a.name) return &a;
  return nullptr;
}

void define_handle_types(py::module_& m) {
  py::class_<StreamRef>(m, "_Stream")
      .def_property_readonly("active", [](const StreamRef& s) { return s.stream->active(); })
      .def("__eq__", [](const StreamRef& a, py::object b) {
        // Any other type compares unequal instead of returning NotImplemented.
        return py::isinstance<StreamRef>(b) && a.stream == py::cast<const StreamRef&>(b).stream;
      })
      .def("__hash__", [](const StreamRef& s) { return std::hash<AudioStream*>()(s.stream.get()); });
  py::class_<EventRef>(m, "_Event")
      .def("set", [](EventRef&) { engine().output.stop_playback_flag.set(); })
      .def("clear", [](EventRef&) { engine().output.stop_playback_flag.clear(); })
      .def("is_set", [](EventRef&) { return engine().output.stop_playback_flag.is_set(); });
  py::class_<LockRef>(m, "_Lock").def("locked", [](LockRef& l) {
    // The predicate runs without the GIL, as busy() and try_lock need no Python.
    GilRelease release;
    return l.locked();
  });
}

// The module's own class: a ModuleType whose attribute access looks at the state table first.
// Built from C++ methods, so that loading runs no Python source of the engine's.
py::object make_engine_module_class() {
  py::object module_type = py::module_::import("types").attr("ModuleType");
  // new_class creates a subclass of ModuleType; such a subclass is what a module's __class__ may
  // be set to.
  py::object cls = py::module_::import("types").attr("new_class")("EngineModule", py::make_tuple(module_type));
  cls.attr("__module__") = kModuleName;
  cls.attr("__doc__") = "The engine module: state items read live from the engine.";
  // Python calls a class-level __getattr__ only after ordinary lookup fails. __setattr__ and
  // __delattr__ never store a state name in the module's dict, so a state name always reaches the
  // table and its live value.
  cls.attr("__getattr__") = py::cpp_function(
      [](py::object self, const std::string& name) -> py::object {
        if (const StateAttribute* a = find_attribute(name)) return a->get(engine());
        // The message has the form of Python's own for a missing module attribute.
        throw py::attribute_error("module " + std::string(py::repr(self.attr("__name__"))) + " has no attribute " +
                                  std::string(py::repr(py::str(name))));
      },
      py::is_method(cls), py::name("__getattr__"));
  cls.attr("__setattr__") = py::cpp_function(
      [](py::object self, py::str name, py::object value) {
        if (const StateAttribute* a = find_attribute(name)) {
          // Constants, paths and handles have no setter, so assigning them raises instead of
          // hiding the engine value behind a module attribute.
          if (!a->set) throw py::attribute_error("'" + std::string(name) + "' is engine state that the host cannot replace");
          a->set(engine(), value);
          return;
        }
        // Names that are not state are stored in the module dict as usual; a -1 return leaves the
        // Python error set.
        if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
      },
      py::is_method(cls), py::name("__setattr__"));
  cls.attr("__delattr__") = py::cpp_function(
      [](py::object self, py::str name) {
        if (find_attribute(name))
          throw py::attribute_error(std::string(py::repr(name)) + " is engine state and cannot be deleted");
        // A null value makes the generic setter delete the attribute.
        if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), nullptr) != 0) throw py::error_already_set();
      },
      py::is_method(cls), py::name("__delattr__"));
  cls.attr("__dir__") = py::cpp_function(
      [module_type](py::object self) {
        // The set merges the module's own names with the table's and drops duplicates; sorted
        // returns a list, as dir() expects.
        py::set names(module_type.attr("__dir__")(self));
        for (const StateAttribute& a : kStateAttributes) names.add(py::str(a.name));
        return py::module_::import("builtins").attr("sorted")(names);
      },
      py::is_method(cls), py::name("__dir__"));
  return cls;
}

}  // namespace

void bind_state_attributes(py::module_& m) {
  define_handle_types(m);
  // The handle types are registered first; from this assignment on, every attribute read, write
  // and deletion on m consults the state table first.
  m.attr("__class__") = make_engine_module_class();
}

}  // namespace wendrel::binding
