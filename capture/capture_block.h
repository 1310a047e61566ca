#pragma once

#include "engine/audio_device.h"
#include "engine/engine_state.h"

namespace wendrel {

// audio_callback for the engine state that opened the stream: a stream outliving a replaced state
// (tests only) keeps writing into its own ring.
void capture_block(EngineState& e, const InputBlock& block) noexcept;

}  // namespace wendrel
