/*
 * A low-level keyboard hook, installed on a thread of its own, turns each key press or release
 * into a code (the virtual key, plus kExtendedBit for extended keys) and posts it to a
 * CallbackWorker. On the worker, Matcher maps the code to a Key, tracks which keys are down and
 * runs the callbacks of bindings that the press completes. The constructor starts the worker, then
 * the hook thread, and waits until the hook is either installed or has failed. Each posted job
 * holds its own shared reference to the Matcher. The destructor ends the hook thread's message
 * loop with WM_QUIT, which unhooks, and then joins that thread.
 */
#include "hotkeys/windows_hotkey_service.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "hotkeys/callback_worker.h"
#include "hotkeys/hotkey_matching.h"

namespace wendrel {
namespace {

// Virtual key codes fit in one byte, so this bit lets the extended flag travel with the key in one
// integer without colliding with any key.
constexpr std::uint32_t kExtendedBit = 0x100;

// With NumLock off the keypad digits arrive as the navigation keys without the extended flag
// (the separate arrow block has it), so both states give the same key.
std::optional<Key> key_for_virtual_key(std::uint32_t vk, bool extended) {
  // Letter virtual keys equal the ASCII capitals, so 'C' (0x43) minus 'A' gives letter 2.
  if (vk >= 'A' && vk <= 'Z') return letter_key(static_cast<int>(vk - 'A'));
  if (vk >= '0' && vk <= '9') return digit_key(static_cast<int>(vk - '0'));
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) return keypad_digit_key(static_cast<int>(vk - VK_NUMPAD0));
  // VK_F1..VK_F24 are contiguous, so VK_F5 gives 4 + 1 = 5.
  if (vk >= VK_F1 && vk <= VK_F24) return function_key(static_cast<int>(vk - VK_F1) + 1);
  // Without the extended flag these navigation keys come from the keypad with NumLock off.
  // VK_CLEAR is keypad 5.
  if (!extended) {
    switch (vk) {
      case VK_INSERT: return keypad_digit_key(0);
      case VK_END: return keypad_digit_key(1);
      case VK_DOWN: return keypad_digit_key(2);
      case VK_NEXT: return keypad_digit_key(3);
      case VK_LEFT: return keypad_digit_key(4);
      case VK_CLEAR: return keypad_digit_key(5);
      case VK_RIGHT: return keypad_digit_key(6);
      case VK_HOME: return keypad_digit_key(7);
      case VK_UP: return keypad_digit_key(8);
      case VK_PRIOR: return keypad_digit_key(9);
      case VK_DELETE: return Key::kNumDecimal;
      default: break;
    }
  }
  switch (vk) {
    case VK_ADD: return Key::kNumAdd;
    case VK_DIVIDE: return Key::kNumDivide;
    case VK_MULTIPLY: return Key::kNumMultiply;
    case VK_SUBTRACT: return Key::kNumSubtract;
    case VK_DECIMAL:
    case VK_SEPARATOR: return Key::kNumDecimal;
    // Enter with the extended flag is the keypad's Enter.
    case VK_RETURN: return extended ? Key::kNumEnter : Key::kEnter;
    // Generic and side-specific modifier codes all give one Key, so left and right modifiers match
    // the same hotkey.
    case VK_CONTROL:
    case VK_LCONTROL:
    case VK_RCONTROL: return Key::kCtrl;
    case VK_MENU:
    case VK_LMENU:
    case VK_RMENU: return Key::kAlt;
    case VK_SHIFT:
    case VK_LSHIFT:
    case VK_RSHIFT: return Key::kShift;
    case VK_LWIN:
    case VK_RWIN: return Key::kWindows;
    case VK_SPACE: return Key::kSpace;
    case VK_ESCAPE: return Key::kEscape;
    case VK_TAB: return Key::kTab;
    case VK_BACK: return Key::kBackspace;
    default: return std::nullopt;
  }
}

// Matching state; owned by the worker's jobs as well, so a job still queued when the service
// goes never touches freed memory.
struct Matcher {
  explicit Matcher(std::shared_ptr<ServiceReports> r) : reports(std::move(r)) {}
  std::shared_ptr<ServiceReports> reports;
  HotkeyBindings bindings;
  KeyboardTracker tracker;  // worker thread only

  // The tracker is keyed by the full code including kExtendedBit. This keeps the arrow block and
  // keypad navigation apart, even though they share virtual keys. Releases use the same full code,
  // so they clear any pressed key, mapped or not.
  void deliver(std::uint32_t code, bool pressed) {
    if (!pressed) {
      tracker.release(code);
      return;
    }
    // For example, code 0x10D splits into VK_RETURN (0x0D) and the extended flag, which gives
    // kNumEnter.
    std::optional<Key> key = key_for_virtual_key(code & ~kExtendedBit, (code & kExtendedBit) != 0);
    if (!key || !tracker.press(code, *key)) return;
    for (const auto& callback : bindings.completed_by(*key, tracker.down())) run_hotkey_callback(callback, *reports);
  }
};

// The hook's view of the service: the matcher that each job captures and the worker it posts to.
// It points into Impl, which joins the hook thread before its members go.
struct HookOwner {
  std::shared_ptr<Matcher> matcher;
  CallbackWorker* worker;
};

// The hook procedure runs on the thread that installed the hook, inside its message loop.
thread_local HookOwner* t_hook_owner = nullptr;

// Only HC_ACTION carries a key event. On any thread but the hook thread, t_hook_owner is null and
// nothing is posted.
LRESULT CALLBACK on_keyboard_event(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION && t_hook_owner) {
    const auto* info = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
    // The SYS variants arrive while Alt is held, so they count too.
    bool pressed = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
    bool released = message == WM_KEYUP || message == WM_SYSKEYUP;
    if (pressed || released) {
      std::uint32_t key_code =
          static_cast<std::uint32_t>(info->vkCode) | ((info->flags & LLKHF_EXTENDED) ? kExtendedBit : 0);
      try {
        // The job copies the shared_ptr, so the Matcher lives as long as any queued job. Posting
        // can throw, for example on allocation.
        t_hook_owner->worker->post([m = t_hook_owner->matcher, key_code, pressed] { m->deliver(key_code, pressed); });
      } catch (...) {
        // Never unwind into the system's hook chain; one lost event is the worst outcome.
      }
    }
  }
  // Every call reaches this line, so the hook never swallows a key.
  return CallNextHookEx(nullptr, code, message, data);
}

// SetWindowsHookExW needs the module that holds the procedure. It is looked up by the procedure's
// own address, without taking a reference that would need freeing.
HMODULE module_of_hook_procedure() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(reinterpret_cast<std::uintptr_t>(&on_keyboard_event)), &module);
  return module;
}

}  // namespace

struct WindowsHotkeyService::Impl {
  explicit Impl(std::shared_ptr<ServiceReports> reports) : matcher(std::make_shared<Matcher>(std::move(reports))) {}

  std::shared_ptr<Matcher> matcher;
  CallbackWorker worker;
  // Declared after matcher and worker, because members are initialised in declaration order and
  // owner reads both.
  HookOwner owner{matcher, &worker};

  std::thread hook_thread;
  std::mutex start_mutex;
  std::condition_variable started;
  bool start_done = false;
  DWORD hook_thread_id = 0;
  DWORD start_error = 0;

  // hook_thread_id is 0 when hooking failed. In that case run_hook has already returned, and
  // joining alone is enough.
  ~Impl() {
    if (!hook_thread.joinable()) return;
    if (hook_thread_id) PostThreadMessageW(hook_thread_id, WM_QUIT, 0, 0);
    hook_thread.join();
  }

  // The worker runs before the hook thread exists, so the first event already has a taker. If
  // start throws, ~Impl still joins the thread, which has already returned.
  void start() {
    worker.start();
    hook_thread = std::thread([this] { run_hook(); });
    std::unique_lock lock(start_mutex);
    started.wait(lock, [&] { return start_done; });
    if (start_error)
      throw HotkeyError("Windows hotkeys: cannot install the keyboard hook (error " + std::to_string(start_error) +
                        ")");
  }

  void run_hook() {
    // Set on this thread because the system calls the hook procedure on the thread that installed
    // it.
    t_hook_owner = &owner;
    MSG msg;
    // Makes the thread's message queue, so that the WM_QUIT of the destructor cannot be lost.
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    // Thread id 0 makes the hook global, covering every application's keyboard input.
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &on_keyboard_event, module_of_hook_procedure(), 0);
    DWORD error = hook ? 0 : GetLastError();
    {
      std::lock_guard lock(start_mutex);
      // GetLastError can be 0 even on failure. Substituting ERROR_INVALID_FUNCTION keeps
      // start_error nonzero, which is what start tests.
      start_error = hook ? 0 : (error ? error : ERROR_INVALID_FUNCTION);
      hook_thread_id = hook ? GetCurrentThreadId() : 0;
      start_done = true;
      started.notify_all();
    }
    if (!hook) return;
    // The system calls the hook only while this thread pumps messages. GetMessageW returns 0 on
    // WM_QUIT and -1 on error, and either ends the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    UnhookWindowsHookEx(hook);
  }
};

// start runs only once impl_ is set, so a throw destroys Impl and joins its thread.
WindowsHotkeyService::WindowsHotkeyService() : impl_(std::make_unique<Impl>(reports())) { impl_->start(); }

WindowsHotkeyService::~WindowsHotkeyService() = default;

void WindowsHotkeyService::add(const std::string& text, std::function<void()> callback, bool suppress) {
  // The hook always passes keys on, so suppression is refused rather than ignored.
  if (suppress) throw HotkeyError("suppressing keys is not supported by the Windows hotkey service");
  impl_->matcher->bindings.add(text, std::move(callback));
}

void WindowsHotkeyService::remove(const std::string& text) { impl_->matcher->bindings.remove(text); }

}  // namespace wendrel
