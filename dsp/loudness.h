#pragma once

#include <span>

namespace wendrel {

// A clip's loudness by ITU-R BS.1770-4 with the gates of EBU R128, and its true peak, for the
// replays' loudness target. Both are -infinity for silence (nothing above the absolute gate of
// -70 LUFS, or no sample other than zero); both are NaN for a clip that could not be measured.
struct Loudness {
  double integrated_lufs;
  double true_peak_dbtp;
};

// Clips shorter than one gating block (0.4 s) have no block to gate: their loudness is the
// K-weighted mean square of the whole clip. NaN and infinite samples count as silence. Runs for
// a few milliseconds per ten seconds of audio; never on a real-time thread. Throws
// std::bad_alloc when the meter cannot be made.
Loudness measure_loudness(std::span<const float> clip, double sample_rate);

// The gain in dB that brings a clip of `measured` loudness to `target_lufs`, lowered so that the
// clip scaled by it and by `volume` (the replay volume as a factor) keeps its true peak at or
// below `ceiling_dbtp`. 0 for silence and for a clip that was not measured: no gain.
double loudness_gain_db(const Loudness& measured, double target_lufs, double ceiling_dbtp, double volume);

}  // namespace wendrel
