#include "bank/wav_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/audio_format.h"

namespace wendrel {
namespace {

constexpr std::size_t kHeaderBytes = 44;

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_header(std::uint8_t* h, std::uint32_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, CHANNELS);
  put_u32(h + 24, SAMPLE_RATE);
  put_u32(h + 28, SAMPLE_RATE * CHANNELS * 2);
  put_u16(h + 32, CHANNELS * 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);
}

// Clipping works on the float's bits with masks: integer operations without branches let the
// compiler vectorise the loop, which float compares (that may trap on NaN) do not. A magnitude
// above 1 becomes 1.0 with its sign, a NaN becomes 0; the product then fits int16 exactly as the
// truncation needs.
std::int16_t to_pcm16(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  const std::uint32_t over = 0u - static_cast<std::uint32_t>(magnitude > 0x3F800000u);
  const std::uint32_t nan = 0u - static_cast<std::uint32_t>(magnitude > 0x7F800000u);
  const std::uint32_t unit = (bits & 0x80000000u) | 0x3F800000u;
  const std::uint32_t clipped = ((bits & ~over) | (unit & over)) & ~nan;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(std::bit_cast<float>(clipped) * 32767.0f));
}

void convert_block(const float* __restrict src, std::int16_t* __restrict dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = to_pcm16(src[i]);
}

}  // namespace

std::vector<std::uint8_t> encode_slot_wav(std::span<const float> samples) {
  constexpr std::size_t kMaxFrames = (std::numeric_limits<std::uint32_t>::max() - 36) / 2;
  if (samples.size() > kMaxFrames) throw std::length_error("the clip is too long for a WAV file");
  const auto data_bytes = static_cast<std::uint32_t>(2 * samples.size());
  std::vector<std::uint8_t> out(kHeaderBytes + data_bytes);
  put_header(out.data(), data_bytes);
  std::uint8_t* p = out.data() + kHeaderBytes;
  if constexpr (std::endian::native == std::endian::little) {
    // Converted in blocks and copied: a loop the compiler turns into vector instructions.
    constexpr std::size_t kBlock = 1024;
    std::int16_t block[kBlock];
    for (std::size_t at = 0; at < samples.size(); at += kBlock) {
      const std::size_t n = std::min(kBlock, samples.size() - at);
      convert_block(samples.data() + at, block, n);
      std::memcpy(p + 2 * at, block, 2 * n);
    }
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i)
      put_u16(p + 2 * i, static_cast<std::uint16_t>(to_pcm16(samples[i])));
  }
  return out;
}

}  // namespace wendrel
