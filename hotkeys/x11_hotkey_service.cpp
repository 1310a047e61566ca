#include "hotkeys/x11_hotkey_service.h"

#ifndef _WIN32

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "hotkeys/callback_worker.h"
#include "hotkeys/hotkey_matching.h"

namespace wendrel {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const noexcept { XCloseDisplay(d); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// Xlib's default reaction to a lost server connection is to exit the process; the host must
// survive its X server going away, so the connection is just left dead.
void keep_process_on_io_error(Display*, void*) {}

DisplayHandle open_display(const std::string& name) {
  const char* display_name = name.empty() ? nullptr : name.c_str();
  if (!display_name && !std::getenv("DISPLAY"))
    throw HotkeyError("X11 hotkeys: DISPLAY is not set, so there is no X server to watch the keyboard on");
  DisplayHandle d(XOpenDisplay(display_name));
  if (!d) throw HotkeyError(std::string("X11 hotkeys: cannot connect to X display '") + XDisplayName(display_name) + "'");
  XSetIOErrorExitHandler(d.get(), keep_process_on_io_error, nullptr);
  return d;
}

// Keypad keys give one key whether NumLock is on or off: KP_3 and KP_Next are the same key.
std::optional<Key> key_for_keysym(KeySym s) {
  if (s >= XK_a && s <= XK_z) return letter_key(static_cast<int>(s - XK_a));
  if (s >= XK_A && s <= XK_Z) return letter_key(static_cast<int>(s - XK_A));
  if (s >= XK_0 && s <= XK_9) return digit_key(static_cast<int>(s - XK_0));
  if (s >= XK_KP_0 && s <= XK_KP_9) return keypad_digit_key(static_cast<int>(s - XK_KP_0));
  if (s >= XK_F1 && s <= XK_F24) return function_key(static_cast<int>(s - XK_F1) + 1);
  switch (s) {
    case XK_KP_Insert: return keypad_digit_key(0);
    case XK_KP_End: return keypad_digit_key(1);
    case XK_KP_Down: return keypad_digit_key(2);
    case XK_KP_Next: return keypad_digit_key(3);
    case XK_KP_Left: return keypad_digit_key(4);
    case XK_KP_Begin: return keypad_digit_key(5);
    case XK_KP_Right: return keypad_digit_key(6);
    case XK_KP_Home: return keypad_digit_key(7);
    case XK_KP_Up: return keypad_digit_key(8);
    case XK_KP_Prior: return keypad_digit_key(9);
    case XK_KP_Add: return Key::kNumAdd;
    case XK_KP_Enter: return Key::kNumEnter;
    case XK_KP_Divide: return Key::kNumDivide;
    case XK_KP_Multiply: return Key::kNumMultiply;
    case XK_KP_Subtract: return Key::kNumSubtract;
    case XK_KP_Decimal:
    case XK_KP_Delete:
    case XK_KP_Separator: return Key::kNumDecimal;
    case XK_Control_L:
    case XK_Control_R: return Key::kCtrl;
    case XK_Alt_L:
    case XK_Alt_R: return Key::kAlt;
    case XK_Shift_L:
    case XK_Shift_R: return Key::kShift;
    case XK_Super_L:
    case XK_Super_R: return Key::kWindows;
    case XK_space: return Key::kSpace;
    case XK_Return: return Key::kEnter;
    case XK_Escape: return Key::kEscape;
    case XK_Tab:
    case XK_ISO_Left_Tab: return Key::kTab;
    case XK_BackSpace: return Key::kBackspace;
    default: return std::nullopt;
  }
}

using Keymap = std::array<std::optional<Key>, 256>;

// A keycode is the key of its first keysym (over all levels and groups) that names one, so the
// key does not depend on the modifier or lock state at the time of the press.
Keymap read_keymap(Display* d) {
  Keymap map{};
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  int per_code = 0;
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  if (!syms) return map;
  for (int code = min_code; code <= max_code && code < 256; ++code) {
    for (int level = 0; level < per_code; ++level) {
      std::optional<Key> k = key_for_keysym(syms[(code - min_code) * per_code + level]);
      if (k) {
        map[static_cast<std::size_t>(code)] = k;
        break;
      }
    }
  }
  XFree(syms);
  return map;
}

// Matching state; lives on the worker thread's jobs so that it outlives the service if a job
// is still queued when the service goes.
struct Matcher {
  HotkeyBindings bindings;
  KeyboardTracker tracker;  // worker thread only

  void press(std::uint32_t code, Key key) {
    // The server repeats a held key as further presses without releases.
    if (!tracker.press(code, key)) return;
    for (const auto& callback : bindings.completed_by(key, tracker.down())) run_hotkey_callback(callback);
  }
  void release(std::uint32_t code) { tracker.release(code); }
};

}  // namespace

struct X11HotkeyService::Impl {
  enum class Recording { kStarting, kRunning, kEnded };

  DisplayHandle control;  // requests: keymap, context set-up and tear-down
  DisplayHandle data;     // blocked in XRecordEnableContext on the record thread
  std::mutex control_mutex;
  XRecordContext context = 0;

  std::shared_ptr<Matcher> matcher = std::make_shared<Matcher>();
  CallbackWorker worker;

  // Record thread only, once it runs.
  Keymap keymap{};
  bool keymap_stale = false;

  std::mutex recording_mutex;
  std::condition_variable recording_changed;
  Recording recording = Recording::kStarting;
  std::thread record_thread;

  ~Impl() {
    if (record_thread.joinable()) {
      if (state() != Recording::kEnded) {
        std::lock_guard lock(control_mutex);
        XRecordDisableContext(control.get(), context);
        XSync(control.get(), False);
      }
      record_thread.join();
    }
    if (context) {
      std::lock_guard lock(control_mutex);
      XRecordFreeContext(control.get(), context);
    }
  }

  Recording state() {
    std::lock_guard lock(recording_mutex);
    return recording;
  }

  void set_state(Recording r) {
    std::lock_guard lock(recording_mutex);
    recording = r;
    recording_changed.notify_all();
  }

  void connect(const std::string& display_name) {
    control = open_display(display_name);
    int major = 0;
    int minor = 0;
    if (!XRecordQueryVersion(control.get(), &major, &minor))
      throw HotkeyError(std::string("X11 hotkeys: the X server '") + DisplayString(control.get()) +
                        "' has no RECORD extension");
    data = open_display(display_name);
    keymap = read_keymap(control.get());
  }

  void create_context() {
    XRecordRange* range = XRecordAllocRange();
    if (!range) throw HotkeyError("X11 hotkeys: out of memory");
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    range->delivered_events.first = MappingNotify;
    range->delivered_events.last = MappingNotify;
    XRecordClientSpec clients = XRecordAllClients;
    context = XRecordCreateContext(control.get(), 0, &clients, 1, &range, 1);
    XFree(range);
    if (!context) throw HotkeyError("X11 hotkeys: cannot create a RECORD context");
    XSync(control.get(), False);
  }

  void start_recording() {
    worker.start();
    record_thread = std::thread([this] {
      XRecordEnableContext(data.get(), context, &Impl::on_record, reinterpret_cast<XPointer>(this));
      set_state(Recording::kEnded);
    });
    std::unique_lock lock(recording_mutex);
    bool started = recording_changed.wait_for(lock, std::chrono::seconds(10),
                                              [&] { return recording != Recording::kStarting; });
    if (!started || recording != Recording::kRunning)
      throw HotkeyError("X11 hotkeys: the X server did not start recording key events");
  }

  static void on_record(XPointer closure, XRecordInterceptData* d) {
    auto* self = reinterpret_cast<Impl*>(closure);
    try {
      if (d->category == XRecordStartOfData) {
        self->set_state(Recording::kRunning);
      } else if (d->category == XRecordFromServer && d->data && d->data_len * 4 >= 8) {
        self->on_server_event(d->data);
      }
    } catch (...) {
      // Never unwind into Xlib; one lost event is the worst outcome.
    }
    XRecordFreeData(d);
  }

  void on_server_event(const unsigned char* event) {
    int type = event[0] & 0x7f;
    if (type == MappingNotify) {
      if (event[4] == MappingKeyboard) keymap_stale = true;
      return;
    }
    if (type != KeyPress && type != KeyRelease) return;
    std::uint32_t code = event[1];
    if (type == KeyRelease) {
      worker.post([m = matcher, code] { m->release(code); });
      return;
    }
    if (keymap_stale) refresh_keymap();
    if (std::optional<Key> key = keymap[code]) worker.post([m = matcher, code, k = *key] { m->press(code, k); });
  }

  void refresh_keymap() {
    keymap_stale = false;
    std::lock_guard lock(control_mutex);
    keymap = read_keymap(control.get());
  }
};

X11HotkeyService::X11HotkeyService(const std::string& display_name) : impl_(std::make_unique<Impl>()) {
  impl_->connect(display_name);
  impl_->create_context();
  impl_->start_recording();
}

X11HotkeyService::~X11HotkeyService() = default;

void X11HotkeyService::add(const std::string& text, std::function<void()> callback, bool suppress) {
  if (suppress) throw HotkeyError("suppressing keys is not supported on X11");
  impl_->matcher->bindings.add(text, std::move(callback));
}

void X11HotkeyService::remove(const std::string& text) { impl_->matcher->bindings.remove(text); }

}  // namespace wendrel

#endif  // _WIN32
