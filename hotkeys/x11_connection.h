#pragma once

#ifndef _WIN32

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

namespace wendrel {

// One connection to an X server, closed when destroyed. Neither a failed request nor losing
// the server ends the process (Xlib's own reaction): a failed request is ignored (its caller
// sees the failure in its result) and the lost connection is marked lost. Xlib then leaves it
// locked by the thread that noticed, so a lost connection is never used again, nor closed.
class XConnection {
 public:
  // name: as for XOpenDisplay; empty means $DISPLAY. Throws HotkeyError when there is no
  // display to connect to.
  static std::unique_ptr<XConnection> open(const std::string& name);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* get() const { return display_; }
  bool lost() const { return lost_.load(std::memory_order_acquire); }

 private:
  explicit XConnection(Display* d);
  static void on_lost(Display*, void* self);

  Display* display_;
  std::atomic<bool> lost_{false};
};

}  // namespace wendrel

#endif  // _WIN32
