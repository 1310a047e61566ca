/*
 * Stands in for a keyboard: texts are bound to callbacks in HotkeyBindings, and press runs the
 * callbacks bound to the parsed key set on a CallbackWorker thread, blocking until they finish.
 * add starts the worker each time it binds a text.
 */
#include "hotkeys/programmatic_hotkey_service.h"

#include <vector>

#include "hotkeys/callback_worker.h"
#include "hotkeys/hotkey_matching.h"

namespace wendrel {

struct ProgrammaticHotkeyService::Impl {
  HotkeyBindings bindings;
  CallbackWorker worker;
};

ProgrammaticHotkeyService::ProgrammaticHotkeyService() : impl_(std::make_unique<Impl>()) {}
ProgrammaticHotkeyService::~ProgrammaticHotkeyService() = default;

void ProgrammaticHotkeyService::add(const std::string& text, std::function<void()> callback, bool) {
  impl_->bindings.add(text, std::move(callback));
  impl_->worker.start();
}

void ProgrammaticHotkeyService::remove(const std::string& text) { impl_->bindings.remove(text); }

void ProgrammaticHotkeyService::press(const std::string& text) {
  std::vector<std::function<void()>> callbacks = impl_->bindings.bound_to(parse_key_text(text));
  // A press that matches nothing returns at once and never waits on the worker, which add may
  // never have started.
  if (callbacks.empty()) return;
  // The callbacks are moved into the task, and run_and_wait blocks until it has run.
  impl_->worker.run_and_wait([callbacks = std::move(callbacks), reports = reports()] {
    for (const auto& callback : callbacks) run_hotkey_callback(callback, *reports);
  });
}

}  // namespace wendrel
