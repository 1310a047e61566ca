#pragma once

#include <memory>
#include <utility>

#include "base/realtime.h"
#include "device/audio_device.h"

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#include <sanitizer/rtsan_interface.h>
#define WENDREL_TEST_RTSAN 1
#endif
#endif

namespace wendrel {

// A stream callback that runs a test's lambda, which the stream keeps alive. The lambdas of tests
// record and wait: they are no real-time code, so the call is exempt from the compile-time check
// of the real-time rules and from the real-time sanitizer.
template <class Block, class F>
BlockCallback<Block> test_callback(F f) {
  auto owned = std::make_shared<F>(std::move(f));
  BlockCallback<Block> callback;
  callback.function = [](void* context, const Block& block) noexcept WENDREL_NONBLOCKING {
    WENDREL_UNCHECKED_EFFECTS_BEGIN
#ifdef WENDREL_TEST_RTSAN
    __rtsan::ScopedDisabler not_real_time;
#endif
    (*static_cast<F*>(context))(block);
    WENDREL_UNCHECKED_EFFECTS_END
  };
  callback.context = owned.get();
  callback.context_owner = std::move(owned);
  return callback;
}

template <class F>
InputCallback input_callback(F f) {
  return test_callback<InputBlock>(std::move(f));
}

template <class F>
DuplexCallback duplex_callback(F f) {
  return test_callback<DuplexBlock>(std::move(f));
}

}  // namespace wendrel
