#pragma once

#include "engine/engine_state.h"

namespace wendrel {

// Watches the engine's two streams while it runs. A stream that stopped by itself (a device or
// driver error ended its callbacks) would otherwise leave the game without microphone or replays
// while every action still reports success: the watch reports each such failure once. Started by
// the engine start, at most once per engine state.
void ensure_stream_watch(EngineState& e);

// One look at both streams, as the watch takes every 0.2 s (for tests).
void check_streams_once(EngineState& e);

}  // namespace wendrel
