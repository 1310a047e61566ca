#pragma once

#include <memory>
#include <vector>

namespace wendrel {

// Mono audio at SAMPLE_RATE, one float per frame, oldest first. A null Clip is "none";
// an empty vector is a clip of 0 rows. Once a Clip is shared it is never written to:
// every transform returns its input or a new clip.
using Samples = std::vector<float>;
using Clip = std::shared_ptr<const Samples>;

inline Clip make_clip(Samples samples) { return std::make_shared<const Samples>(std::move(samples)); }

inline bool is_none_or_empty(const Clip& c) { return !c || c->empty(); }

}  // namespace wendrel
