#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hotkeys/hotkey_service.h"

namespace wendrel::testing {

// A hotkey service that records what the engine binds and removes, refuses texts on demand, and
// runs callbacks on the caller's thread when a test presses a text.
class RecordingHotkeyService : public HotkeyService {
 public:
  std::function<bool(const std::string&)> refuse = [](const std::string&) { return false; };
  std::function<bool(const std::string&)> refuse_removal = [](const std::string&) { return false; };

  void add(const std::string& text, std::function<void()> callback, bool suppress) override {
    std::lock_guard lock(mutex_);
    if (refuse(text)) throw HotkeyError("cannot use " + text);
    suppress_flags.push_back(suppress);
    bound.emplace_back(text, std::move(callback));
  }

  void remove(const std::string& text) override {
    std::lock_guard lock(mutex_);
    removed.push_back(text);
    if (refuse_removal(text)) throw HotkeyError("cannot remove " + text);
    for (auto it = bound.begin(); it != bound.end(); ++it) {
      if (it->first == text) {
        bound.erase(it);
        return;
      }
    }
    throw HotkeyError("not bound: " + text);
  }

  // Runs every callback bound to the text, one after the other, as one key press.
  int press(const std::string& text) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      for (auto& [t, cb] : bound)
        if (t == text) callbacks.push_back(cb);
    }
    for (auto& cb : callbacks) cb();
    return static_cast<int>(callbacks.size());
  }

  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& b : bound) out.push_back(b.first);
    return out;
  }

  std::vector<std::pair<std::string, std::function<void()>>> bound;
  std::vector<std::string> removed;
  std::vector<bool> suppress_flags;

 private:
  std::mutex mutex_;
};

}  // namespace wendrel::testing
