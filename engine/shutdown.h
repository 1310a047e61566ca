#pragma once

#include "engine/engine_state.h"

namespace wendrel {

// Removes the bound hotkeys, stops and closes both streams, stops playback. Works in every state
// and may run any number of times. Errors of setting the stop flag or stopping playback reach the
// caller; every other error is ignored.
void shutdown_engine(EngineState& e);

// Stops and closes both streams under streams_lock; a start running meanwhile learns of it.
void close_engine_streams(EngineState& e);

}  // namespace wendrel
