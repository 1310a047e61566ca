#include "device/pipewire/voice_path.h"

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#include <sanitizer/rtsan_interface.h>
#define WENDREL_RTSAN 1
#endif
#endif

namespace wendrel::pipewire_backend {

// The tap's cycle. With a duplex attached, its playback stream is triggered and takes the blocks
// in its own process, in this cycle; without one (or with one whose virtual microphone went away,
// which must not stop the ring), the readers take them here.
void MicrophoneTap::on_capture(void* data) noexcept WENDREL_NONBLOCKING {
  auto& tap = *static_cast<MicrophoneTap*>(data);
  tap.enter_cycle();
  PipeWireDuplex* duplex = tap.duplex_.load(std::memory_order_seq_cst);
  WENDREL_UNCHECKED_EFFECTS_BEGIN
  if (duplex && !duplex->playback_failed()) {
#ifdef WENDREL_RTSAN
    // Waking the playback node is a write to its eventfd, which never blocks: the way the
    // server's own data threads hand a cycle on from node to node.
    __rtsan::ScopedDisabler server_wake;
#endif
    pw_stream_trigger_process(duplex->playback());
  } else {
    while (pw_buffer* b = pw_stream_dequeue_buffer(tap.raw())) {
      tap.deliver(*b);
      pw_stream_queue_buffer(tap.raw(), b);
    }
  }
  WENDREL_UNCHECKED_EFFECTS_END
  tap.leave_cycle();
}

}  // namespace wendrel::pipewire_backend
