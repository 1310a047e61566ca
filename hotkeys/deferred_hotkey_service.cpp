/*
 * Makes the real hotkey service on a detached thread and forwards hotkey calls to it once it
 * exists. start() begins at most one making at a time, keeps it in making_, and waits on the
 * Making's condition variable until the maker ends or the deadline passes. An ended making is
 * taken into service_. The thread and the callers share the Making through a shared_ptr, so a
 * caller that stops waiting leaves the thread writing into memory that still lives. add and
 * add_labelled start the service on demand; remove, await_binding and failure use only a service
 * already taken.
 */
#include "hotkeys/deferred_hotkey_service.h"

#include "base/detached_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <utility>

namespace wendrel {

// Shared with the thread that makes the service, which may outlive every caller.
struct DeferredHotkeyService::Making {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  bool abandoned = false;  // a caller gave up waiting: the outcome is reported as a line
  std::shared_ptr<HotkeyService> service;
  std::string failure;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};

DeferredHotkeyService::DeferredHotkeyService(std::function<std::shared_ptr<HotkeyService>()> make, std::string silent,
                                             double wait)
    : make_(std::move(make)), silent_(std::move(silent)), wait_(wait) {}

std::string DeferredHotkeyService::start() {
  // mutex_ stays held for the whole wait, so started(), report_to and other starts block until
  // this call returns.
  std::unique_lock lock(mutex_);
  if (service_) return {};
  // A making still under way from an earlier start is shared, not begun again.
  std::shared_ptr<Making> making = making_;
  if (!making) {
    making = making_ = std::make_shared<Making>();
    // reporter_ is copied as it is now; a reporter given later never reaches this thread's line.
    start_detached([making, make = make_, reporter = reporter_] {
      std::shared_ptr<HotkeyService> service;
      std::string failure;
      try {
        service = make();
        if (!service) failure = "no hotkey service";
      } catch (const std::exception& e) {
        failure = e.what();
      }
      bool abandoned;
      {
        std::lock_guard done(making->mutex);
        making->ended = true;
        making->service = service;
        making->failure = failure;
        // abandoned is read under the same lock that sets ended, so a caller that timed out is
        // always seen and the thread reports the outcome itself.
        abandoned = making->abandoned;
      }
      making->cv.notify_all();
      if (abandoned && reporter)
        reporter->line(failure.empty() ? "[OK] Hotkey service started late - the next reload_config binds the hotkeys"
                                       : "[ERROR] Hotkeys unavailable: " + failure);
    });
  }
  // A making that has already kept a caller waiting its full time gets only a moment more.
  const auto waited = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait_));
  // With wait_ 0.5, a first call waits until began + 0.5 s; a call 2 s after began finds that past
  // and waits 50 ms more.
  const auto due = std::max(making->began + waited, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  {
    std::unique_lock waiting(making->mutex);
    if (!making->cv.wait_until(waiting, due, [&] { return making->ended; })) {
      // A later start can still take this outcome, since making_ keeps it.
      making->abandoned = true;
      char seconds[16];
      std::snprintf(seconds, sizeof seconds, "%.1f", wait_);
      return std::string("the hotkey service did not start within ") + seconds + " s" +
             (silent_.empty() ? "" : ": " + silent_) + "; it goes on starting in the background";
    }
  }
  return take(*making);
}

// Resetting making_ first means a failed making is not reused: the next start begins a fresh one.
// On failure service_ stays null.
std::string DeferredHotkeyService::take(Making& making) {
  making_.reset();
  if (!making.failure.empty()) return making.failure;
  // The reporter is attached before the service is published, so its first lines already go there.
  if (reporter_) making.service->report_to(*reporter_);
  service_ = making.service;
  return {};
}

std::shared_ptr<HotkeyService> DeferredHotkeyService::started_or_throw() {
  // started() locks mutex_ again, after start has released it.
  if (std::string reason = start(); !reason.empty()) throw HotkeyError(reason);
  return started();
}

std::shared_ptr<HotkeyService> DeferredHotkeyService::started() const {
  std::lock_guard lock(mutex_);
  return service_;
}

void DeferredHotkeyService::add(const std::string& text, std::function<void()> callback, bool suppress) {
  started_or_throw()->add(text, std::move(callback), suppress);
}

void DeferredHotkeyService::add_labelled(const std::string& text, const HotkeyLabel& label,
                                         std::function<void()> callback, bool suppress) {
  started_or_throw()->add_labelled(text, label, std::move(callback), suppress);
}

void DeferredHotkeyService::remove(const std::string& text) {
  auto service = started();
  if (!service) throw HotkeyError("hotkey '" + text + "' is not bound: the hotkey service has not started");
  service->remove(text);
}

std::string DeferredHotkeyService::await_binding(double seconds) {
  auto service = started();
  // Before the service starts there is nothing to bind, so "" is returned.
  return service ? service->await_binding(seconds) : std::string();
}

std::string DeferredHotkeyService::failure() const {
  auto service = started();
  return service ? service->failure() : std::string();
}

void DeferredHotkeyService::report_to(Reporter& reporter) noexcept {
  std::lock_guard lock(mutex_);
  // Kept for a service taken later; take forwards it then.
  reporter_ = &reporter;
  if (service_) service_->report_to(reporter);
}

}  // namespace wendrel
