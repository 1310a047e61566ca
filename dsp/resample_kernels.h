#pragma once

#include <span>
#include <vector>

namespace wendrel {

// The ways resample_into can run on this processor, the one it uses first: vector kernels where
// the processor has them, and plain scalar code, which every processor runs. All give the same
// bits; each is reachable here so that the tests can hold every one to that.
struct ResampleKernel {
  const char* name;
  void (*run)(std::span<const float> source, std::span<float> out);
};
const std::vector<ResampleKernel>& resample_kernels();

}  // namespace wendrel
