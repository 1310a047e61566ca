#include "hotkeys/x11_connection.h"

#ifndef _WIN32

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "hotkeys/hotkey_service.h"

namespace wendrel {
namespace {

// Xlib's process-wide handlers for a lost connection and for a failed request exit the
// process. They are replaced by ones that let the connections of the hotkey service fail
// quietly (the service notices through its results) and leave every other connection of the
// process (the host's own, say) to the handlers that were there before.
struct QuietDisplays {
  std::mutex mutex;
  std::vector<Display*> displays;
  bool installed = false;
  XIOErrorHandler previous_io = nullptr;
  XErrorHandler previous = nullptr;
};

QuietDisplays& quiet_displays() {
  // Never destroyed: Xlib may call the handler from any thread until the process ends.
  static auto* quiet = new QuietDisplays();
  return *quiet;
}

bool is_quiet(QuietDisplays& q, Display* d) {
  return std::find(q.displays.begin(), q.displays.end(), d) != q.displays.end();
}

int on_io_error(Display* d) {
  QuietDisplays& q = quiet_displays();
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(q.mutex);
    if (is_quiet(q, d)) return 0;
    previous = q.previous_io;
  }
  return previous ? previous(d) : 0;
}

int on_error(Display* d, XErrorEvent* e) {
  QuietDisplays& q = quiet_displays();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(q.mutex);
    if (is_quiet(q, d)) return 0;
    previous = q.previous;
  }
  return previous ? previous(d, e) : 0;
}

void keep_quiet(Display* d) {
  QuietDisplays& q = quiet_displays();
  std::lock_guard lock(q.mutex);
  if (!q.installed) {
    q.previous_io = XSetIOErrorHandler(on_io_error);
    q.previous = XSetErrorHandler(on_error);
    q.installed = true;
  }
  q.displays.push_back(d);
}

void forget(Display* d) {
  QuietDisplays& q = quiet_displays();
  std::lock_guard lock(q.mutex);
  std::erase(q.displays, d);
}

}  // namespace

std::unique_ptr<XConnection> XConnection::open(const std::string& name) {
  const char* display_name = name.empty() ? nullptr : name.c_str();
  if (!display_name && !std::getenv("DISPLAY"))
    throw HotkeyError("no X display: DISPLAY is not set");
  Display* d = XOpenDisplay(display_name);
  if (!d)
    throw HotkeyError(std::string("no X display: cannot connect to X display '") + XDisplayName(display_name) + "'");
  return std::unique_ptr<XConnection>(new XConnection(d));
}

XConnection::XConnection(Display* d) : display_(d) {
  keep_quiet(d);
  XSetIOErrorExitHandler(d, &XConnection::on_lost, this);
}

XConnection::~XConnection() {
  if (lost()) return;
  XCloseDisplay(display_);
  forget(display_);
}

void XConnection::on_lost(Display*, void* self) {
  static_cast<XConnection*>(self)->lost_.store(true, std::memory_order_release);
}

}  // namespace wendrel

#endif  // _WIN32
