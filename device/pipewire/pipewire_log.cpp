#include "device/pipewire/pipewire_log.h"

#include <pipewire/pipewire.h>
#include <spa/support/log.h>

#include <cstdarg>
#include <cstdio>

#include "device/driver_messages.h"

namespace wendrel {
namespace {

void log_line(void*, spa_log_level, const char* file, int line, const char*, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  char where[256];
  std::snprintf(where, sizeof(where), "%s:%d", file ? file : "", line);
  driver_message("PipeWire", text, where);
}

void log_one(void* object, spa_log_level level, const char* file, int line, const char* func, const char* format,
             ...) {
  va_list args;
  va_start(args, format);
  log_line(object, level, file, line, func, format, args);
  va_end(args);
}

const spa_log_methods kMethods = [] {
  spa_log_methods m{};
  m.version = 0;  // PipeWire falls back from the topic-aware calls to these
  m.log = &log_one;
  m.logv = &log_line;
  return m;
}();

spa_log to_driver_log = [] {
  spa_log l{};
  // Spelled out: SPA_INTERFACE_INIT is a C compound literal, which C++ with -Wpedantic refuses.
  l.iface.type = SPA_TYPE_INTERFACE_Log;
  l.iface.version = SPA_VERSION_LOG;
  l.iface.cb.funcs = &kMethods;
  l.iface.cb.data = nullptr;
  l.level = SPA_LOG_LEVEL_WARN;
  return l;
}();

}  // namespace

void route_pipewire_log() { pw_log_set(&to_driver_log); }

}  // namespace wendrel
