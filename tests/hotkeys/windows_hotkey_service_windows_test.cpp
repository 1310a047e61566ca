// The low-level keyboard hook service with synthetic key events (SendInput), which pass through
// the same low-level hooks as a keyboard's. A second hook, installed before the service's and
// therefore called after it, stands for the other applications that must still see every key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hotkeys/windows_hotkey_service.h"

namespace wendrel {
namespace {

using namespace std::chrono_literals;

std::set<DWORD> threads_of_this_process() {
  std::set<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  CloseHandle(snapshot);
  return ids;
}

// Key presses as the next hook in the chain receives them.
class KeysPassedOn {
 public:
  KeysPassedOn() {
    std::promise<DWORD> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
      MSG msg;
      PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      s_self = this;
      HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &record, GetModuleHandleW(nullptr), 0);
      started.set_value(hook ? GetCurrentThreadId() : 0);
      if (!hook) return;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      UnhookWindowsHookEx(hook);
    });
    thread_id_ = ready.get();
    if (!thread_id_) {
      thread_.join();
      throw std::runtime_error("cannot install the observing keyboard hook");
    }
  }
  ~KeysPassedOn() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
    s_self = nullptr;
  }
  bool saw(DWORD vk) {
    std::unique_lock lock(mutex_);
    return seen_.wait_for(lock, 5s, [&] { return downs_.count(vk) > 0; });
  }
  DWORD thread_id() const { return thread_id_; }

 private:
  static LRESULT CALLBACK record(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION && (message == WM_KEYDOWN || message == WM_SYSKEYDOWN) && s_self) {
      std::lock_guard lock(s_self->mutex_);
      s_self->downs_.insert(reinterpret_cast<const KBDLLHOOKSTRUCT*>(data)->vkCode);
      s_self->seen_.notify_all();
    }
    return CallNextHookEx(nullptr, code, message, data);
  }
  static inline KeysPassedOn* s_self = nullptr;
  std::thread thread_;
  DWORD thread_id_ = 0;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::multiset<DWORD> downs_;
};

// Presses the keys in order and releases them in reverse order.
void press(std::initializer_list<WORD> keys) {
  std::vector<INPUT> inputs;
  for (WORD vk : keys) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    inputs.push_back(in);
  }
  for (auto it = keys.end(); it != keys.begin();) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = *--it;
    in.ki.dwFlags = KEYEVENTF_KEYUP;
    inputs.push_back(in);
  }
  ASSERT_EQ(SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)), inputs.size());
}

// Counts the calls of one hotkey and remembers the thread of the last one.
struct Calls {
  std::atomic<int> count{0};
  std::atomic<DWORD> thread{0};
  std::function<void()> callback() {
    return [this] {
      thread = GetCurrentThreadId();
      ++count;
    };
  }
  bool reach(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (count < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return count >= n;
  }
};

class WindowsHotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    observer_ = std::make_unique<KeysPassedOn>();
    const auto before = threads_of_this_process();
    service_ = std::make_unique<WindowsHotkeyService>();
    // Of the service's new threads, only the hook thread has a message queue to post to.
    for (DWORD id : threads_of_this_process())
      if (!before.count(id) && PostThreadMessageW(id, WM_NULL, 0, 0)) hook_threads_.insert(id);
  }
  void TearDown() override {
    service_.reset();
    observer_.reset();
  }

  std::unique_ptr<KeysPassedOn> observer_;
  std::unique_ptr<WindowsHotkeyService> service_;
  std::set<DWORD> hook_threads_;
};

TEST_F(WindowsHotkeys, CombinationRunsOnTheWorkerThreadAndEveryKeyPassesOn) {
  Calls capture, stop;
  service_->add("num add+num 3", capture.callback(), false);
  service_->add("F10", stop.callback(), false);

  press({VK_ADD, VK_NUMPAD3});
  ASSERT_TRUE(capture.reach(1)) << "the hook never delivered the combination";
  EXPECT_TRUE(observer_->saw(VK_ADD));
  EXPECT_TRUE(observer_->saw(VK_NUMPAD3));

  EXPECT_EQ(hook_threads_.size(), 1u) << "one hook thread expected among the service's threads";
  EXPECT_NE(capture.thread, GetCurrentThreadId());
  EXPECT_EQ(hook_threads_.count(capture.thread), 0u) << "a callback ran inside the hook procedure's thread";

  // Events are handled in order, so once F10 has run the lone digit before it has been seen.
  press({VK_NUMPAD3});
  press({VK_F10});
  ASSERT_TRUE(stop.reach(1));
  EXPECT_TRUE(observer_->saw(VK_F10));
  EXPECT_EQ(capture.count, 1) << "the digit alone is not the combination";
  EXPECT_EQ(stop.thread, capture.thread);
}

TEST_F(WindowsHotkeys, ThrowingCallbackAndRemovedHotkeyLeaveTheOthersWorking) {
  Calls stop, marker;
  service_->add("F9", [] { throw std::runtime_error("failing action"); }, false);
  service_->add("F10", stop.callback(), false);
  service_->add("F8", marker.callback(), false);

  press({VK_F9});
  press({VK_F10});
  ASSERT_TRUE(stop.reach(1)) << "delivery stopped after a callback threw";

  service_->remove("F10");
  press({VK_F10});
  press({VK_F8});
  ASSERT_TRUE(marker.reach(1));
  EXPECT_EQ(stop.count, 1) << "a removed hotkey fired";
  EXPECT_THROW(service_->remove("F10"), HotkeyError);
}

TEST_F(WindowsHotkeys, RejectsUnparsableTextsAndSuppression) {
  EXPECT_THROW(service_->add("num plus+3", [] {}, false), HotkeyError);
  EXPECT_THROW(service_->add("F10", [] {}, true), HotkeyError);
}

}  // namespace
}  // namespace wendrel
