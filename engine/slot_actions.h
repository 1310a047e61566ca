#pragma once

#include "config/whole_number.h"

namespace wendrel {

void capture_and_save(long long s);
void play_slot(long long s);
void pitch_play(long long s, const WholeNumber& semitones);
void reverse_play(long long s);

}  // namespace wendrel
