/*
 * Watches every key event on an X server through RECORD, over two connections: control handles the
 * keymap, keymap-change events and the RECORD context's set-up and tear-down, while data sits in
 * XRecordEnableContext on the record thread. Each intercepted key event is decoded on the record
 * thread, its keycode is mapped through a cached keymap, and a job is posted to a CallbackWorker.
 * There, Matcher tracks which keys are down and runs completed bindings. The constructor must run
 * connect, create_context and start_recording in that order, and start_recording waits up to ten
 * seconds for the server to start sending data. The destructor disables the context through
 * control, joins the record thread and frees the context.
 */
#include "hotkeys/x11_hotkey_service.h"

#ifndef _WIN32

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hotkeys/callback_worker.h"
#include "hotkeys/hotkey_matching.h"
#include "hotkeys/x11_connection.h"

namespace wendrel {
namespace {

// Keypad keys give one key whether NumLock is on or off: KP_3 and KP_Next are the same key.
std::optional<Key> key_for_keysym(KeySym s) {
  // XK_a..XK_z and XK_A..XK_Z are each contiguous, so both cases give the same letter, such as
  // XK_c and XK_C giving letter 2.
  if (s >= XK_a && s <= XK_z) return letter_key(static_cast<int>(s - XK_a));
  if (s >= XK_A && s <= XK_Z) return letter_key(static_cast<int>(s - XK_A));
  if (s >= XK_0 && s <= XK_9) return digit_key(static_cast<int>(s - XK_0));
  if (s >= XK_KP_0 && s <= XK_KP_9) return keypad_digit_key(static_cast<int>(s - XK_KP_0));
  if (s >= XK_F1 && s <= XK_F24) return function_key(static_cast<int>(s - XK_F1) + 1);
  switch (s) {
    // These are the keypad keysyms with NumLock off. XK_KP_Begin is the keypad's middle key, 5.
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
  // The mapping is flat, with per_code keysyms per keycode. For example, with min_code 8 and
  // per_code 7, keycode 10 at level 2 is entry (10 - 8) * 7 + 2 = 16.
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  if (!syms) return map;
  // The code < 256 bound keeps the index inside the array even for a reported max_code above 255.
  for (int code = min_code; code <= max_code && code < 256; ++code) {
    for (int level = 0; level < per_code; ++level) {
      std::optional<Key> k = key_for_keysym(syms[(code - min_code) * per_code + level]);
      if (k) {
        // The first keysym that names a Key wins, so later levels never overwrite it.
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
  explicit Matcher(std::shared_ptr<ServiceReports> r) : reports(std::move(r)) {}
  std::shared_ptr<ServiceReports> reports;
  HotkeyBindings bindings;
  KeyboardTracker tracker;  // worker thread only

  void press(std::uint32_t code, Key key) {
    // The server repeats a held key as further presses without releases.
    if (!tracker.press(code, key)) return;
    for (const auto& callback : bindings.completed_by(key, tracker.down())) run_hotkey_callback(callback, *reports);
  }
  void release(std::uint32_t code) { tracker.release(code); }
};

}  // namespace

struct X11HotkeyService::Impl {
  // kStarting lasts until the server's start-of-data, kRunning until XRecordEnableContext returns,
  // and kEnded after that.
  enum class Recording { kStarting, kRunning, kEnded };

  std::unique_ptr<XConnection> control;  // requests: keymap, context set-up and tear-down
  std::unique_ptr<XConnection> data;     // blocked in XRecordEnableContext on the record thread
  // Guards every use of the control connection, which both the record thread (keymap refresh) and
  // the destructor make.
  std::mutex control_mutex;
  std::string server_name;
  // 0 means no context exists yet, so the destructor has nothing to free.
  XRecordContext context = 0;

  explicit Impl(std::shared_ptr<ServiceReports> reports) : matcher(std::make_shared<Matcher>(std::move(reports))) {}

  std::shared_ptr<Matcher> matcher;
  CallbackWorker worker;

  Keymap keymap{};  // record thread only, once it runs

  // Set by the destructor, so that the recording's end is not reported as a lost display.
  std::atomic<bool> stopping{false};
  std::mutex recording_mutex;
  std::condition_variable recording_changed;
  Recording recording = Recording::kStarting;
  std::thread record_thread;

  // Disabling the context through control makes XRecordEnableContext return on the data
  // connection. XSync gets the request to the server before the join waits. stopping is set first,
  // so the record thread stays quiet.
  ~Impl() {
    if (record_thread.joinable()) {
      stopping = true;
      if (state() != Recording::kEnded) {
        std::lock_guard lock(control_mutex);
        if (!control->lost()) {
          XRecordDisableContext(control->get(), context);
          XSync(control->get(), False);
        }
      }
      record_thread.join();
    }
    std::lock_guard lock(control_mutex);
    // This also runs when construction failed before the thread started, freeing a context that
    // was created; control is null if the first open threw.
    if (control && context && !control->lost()) XRecordFreeContext(control->get(), context);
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

  // Keymap changes are selected before the keymap is read, so a change in between arrives as an
  // event and makes the next press read the keymap again.
  void connect(const std::string& display_name) {
    control = XConnection::open(display_name);
    server_name = DisplayString(control->get());
    int major = 0;
    int minor = 0;
    if (!XRecordQueryVersion(control->get(), &major, &minor))
      throw HotkeyError("X11 hotkeys: the X server '" + server_name + "' has no RECORD extension");
    data = XConnection::open(display_name);
    watch_keymap_changes();
    keymap = read_keymap(control->get());
  }

  // Keymap changes arrive as events on the control connection, which has no windows and so no
  // other events: XKB servers send them only to clients that ask, older servers to everyone.
  void watch_keymap_changes() {
    int opcode = 0;
    int event_base = 0;
    int error_base = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    // Without XKB nothing is selected, and the core mapping events that older servers send to
    // every client do the job.
    if (XkbQueryExtension(control->get(), &opcode, &event_base, &error_base, &major, &minor)) {
      unsigned int changes = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
      XkbSelectEvents(control->get(), XkbUseCoreKbd, changes, changes);
    }
    // Makes sure the selection is in force at the server before the keymap is read.
    XSync(control->get(), False);
  }

  void create_context() {
    XRecordRange* range = XRecordAllocRange();
    if (!range) throw HotkeyError("X11 hotkeys: out of memory");
    // KeyPress and KeyRelease are adjacent event codes, so this one range holds exactly the two.
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    context = XRecordCreateContext(control->get(), 0, &clients, 1, &range, 1);
    XFree(range);
    if (!context) throw HotkeyError("X11 hotkeys: cannot create a RECORD context");
    // The context is created on control but enabled on data, so the server must have it before the
    // record thread asks for it.
    XSync(control->get(), False);
  }

  void start_recording() {
    worker.start();
    record_thread = std::thread([this] {
      XRecordEnableContext(data->get(), context, &Impl::on_record, reinterpret_cast<XPointer>(this));
      // A recording that never reached kRunning failed to start, and start_recording reports that
      // itself, so only a loss after start is logged here.
      bool was_running = state() == Recording::kRunning;
      set_state(Recording::kEnded);
      if (was_running && !stopping)
        matcher->reports->line("[ERROR] Hotkey service stopped: lost the X display '" + server_name + "'");
    });
    std::unique_lock lock(recording_mutex);
    bool started = recording_changed.wait_for(lock, std::chrono::seconds(10),
                                              [&] { return recording != Recording::kStarting; });
    // Either the ten seconds ran out or the recording ended before start-of-data. ~Impl then
    // disables the context and joins the thread.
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
    // Every intercepted block is freed here, start-of-data included.
    XRecordFreeData(d);
  }

  void on_server_event(const unsigned char* event) {
    // The mask clears the top bit, which X sets on events generated by SendEvent.
    int type = event[0] & 0x7f;
    if (type != KeyPress && type != KeyRelease) return;
    // The second byte of a key event is its keycode, so it is always below 256 and inside keymap.
    std::uint32_t code = event[1];
    // Releases skip the keymap, so a key pressed under an older mapping is still cleared.
    if (type == KeyRelease) {
      worker.post([m = matcher, code] { m->release(code); });
      return;
    }
    refresh_keymap_if_changed();
    if (std::optional<Key> key = keymap[code]) worker.post([m = matcher, code, k = *key] { m->press(code, k); });
  }

  // The control connection has no windows, so any queued event is a keymap change.
  // QueuedAfterReading also pulls in what waits on the socket. Several changes cost only one read
  // of the keymap.
  void refresh_keymap_if_changed() {
    std::lock_guard lock(control_mutex);
    // A lost connection is never used again, so the old keymap stays in force.
    if (control->lost()) return;
    bool changed = false;
    while (XEventsQueued(control->get(), QueuedAfterReading) > 0) {
      XEvent e;
      XNextEvent(control->get(), &e);
      changed = true;
    }
    if (changed) keymap = read_keymap(control->get());
  }
};

// The order matters: create_context needs control, and start_recording needs both the context and
// the data connection.
X11HotkeyService::X11HotkeyService(const std::string& display_name) : impl_(std::make_unique<Impl>(reports())) {
  impl_->connect(display_name);
  impl_->create_context();
  impl_->start_recording();
}

X11HotkeyService::~X11HotkeyService() = default;

void X11HotkeyService::add(const std::string& text, std::function<void()> callback, bool suppress) {
  // RECORD only observes keys, so it cannot withhold them from other clients.
  if (suppress) throw HotkeyError("suppressing keys is not supported on X11");
  impl_->matcher->bindings.add(text, std::move(callback));
}

void X11HotkeyService::remove(const std::string& text) { impl_->matcher->bindings.remove(text); }

std::string X11HotkeyService::failure() const {
  // Empty while starting or running, and after the destructor has stopped the recording itself.
  if (impl_->state() != Impl::Recording::kEnded || impl_->stopping) return {};
  return "lost the X display '" + impl_->server_name + "'";
}

}  // namespace wendrel

#endif  // _WIN32
