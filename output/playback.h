#pragma once

#include "device/audio_device.h"
#include "base/clip.h"

namespace wendrel {

void start_dual_play(const Clip& clip, DeviceIndex out_virtual_idx, DeviceIndex out_headset_idx, double gain = 1.0);
void play_audio_safe(const Clip& data, DeviceIndex device_idx);
void stop_playback();
void local_play(long long s);

}  // namespace wendrel
