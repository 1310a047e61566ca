// Any bytes through the WAV reader: it must either decode them or throw WavFormatError, without
// reading outside the input or allocating beyond what the input justifies.

#include <cstddef>
#include <cstdint>
#include <span>

#include "bank/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    wendrel::Samples s = wendrel::decode_wav(std::span<const std::uint8_t>(data, size));
    (void)s;
  } catch (const wendrel::WavFormatError&) {
  }
  return 0;
}
