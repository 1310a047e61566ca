#pragma once

#include "device/audio_device.h"
#include "engine/engine_state.h"
#include "base/realtime.h"

namespace wendrel {

// audio_callback for the engine state that opened the stream: a stream outliving a replaced state
// (tests only) keeps writing into its own ring.
void capture_block(EngineState& e, const InputBlock& block) noexcept WENDREL_NONBLOCKING;

}  // namespace wendrel
