#include "bank/wav_writer.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/engine_state.h"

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

std::int16_t to_pcm16(float x) {
  float c = x > 1.0f ? 1.0f : x;
  c = c < -1.0f ? -1.0f : c;
  c = c == c ? c : 0.0f;
  return static_cast<std::int16_t>(c * 32767.0f);
}

}  // namespace

std::vector<std::uint8_t> encode_slot_wav(std::span<const float> samples) {
  constexpr std::size_t kMaxFrames = (std::numeric_limits<std::uint32_t>::max() - 36) / 2;
  if (samples.size() > kMaxFrames) throw std::length_error("the clip is too long for a WAV file");
  const auto data_bytes = static_cast<std::uint32_t>(2 * samples.size());
  std::vector<std::uint8_t> out(kHeaderBytes + data_bytes);
  put_header(out.data(), data_bytes);
  std::uint8_t* p = out.data() + kHeaderBytes;
  for (std::size_t i = 0; i < samples.size(); ++i) put_u16(p + 2 * i, static_cast<std::uint16_t>(to_pcm16(samples[i])));
  return out;
}

}  // namespace wendrel
