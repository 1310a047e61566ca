#pragma once

#include <string>

#include "base/clip.h"
#include "device/audio_device.h"
#include "output/output.h"

namespace wendrel {

// Interrupts device playback, prepares the clip (speed, volume times `gain`, clip to -1 ... 1,
// fade) on the caller's thread, and starts a controller thread that plays it on both outputs at
// once. A none or empty clip does nothing. A speed the transforms refuse throws before anything
// starts.
void start_dual_play(Output& out, const Clip& clip, DeviceIndex out_virtual_idx, DeviceIndex out_headset_idx,
                     double gain, const ReplayShape& shape);
// Plays on one device and blocks until it ends; on the virtual microphone, while a passthrough
// stream exists, it queues a private copy for mixing instead. Failures become lines.
void play_audio_safe(Output& out, const Clip& data, DeviceIndex device_idx);
// Ends every play in progress.
void stop_playback(Output& out);
// Plays the clip on the headset alone, prepared with `shape`, after stopping what plays; `line`
// is printed before the worker's own lines can appear. The clip is not none.
void local_play(Output& out, const Clip& clip, const ReplayShape& shape, const std::string& line);

}  // namespace wendrel
