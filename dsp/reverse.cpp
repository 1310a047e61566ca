/*
 * Builds a reversed copy, and returns a none or empty clip as given.
 */
#include "dsp/transforms.h"

namespace wendrel {

Clip reversed_clip(const Clip& data) {
  if (is_none_or_empty(data)) return data;
  return make_clip(Samples(data->rbegin(), data->rend()));
}

}  // namespace wendrel
