#pragma once

#include "engine/engine_state.h"
#include "base/realtime.h"

namespace wendrel {

// The thread that runs the overflow restarts of one engine state, one after the other. It is
// detached and never joined, and touches only its engine state, which is never destroyed.
// Any thread but a real-time one; a no-op when the worker of `e` runs already.
void ensure_recovery_worker(EngineState& e);

// Real-time safe: one atomic increment, no system call. Each request is one restart. Without a
// worker of `e` the request is dropped.
void request_recovery(EngineState& e) noexcept WENDREL_NONBLOCKING;

// One restart on the given state (the body of trigger_recovery).
void recover_capture_stream(EngineState& e);

}  // namespace wendrel
