/*
 * Builds WAV test data from little-endian pieces. put_le appends the low bytes of a number, chunk
 * frames a body with a four-character id and a size, fmt_body and extensible_fmt_body build
 * format-chunk bodies, and riff wraps a list of chunks after a WAVE tag inside a RIFF header. Each
 * helper returns a new vector, so tests build a file by nesting calls and can pass any size, tag
 * or padding they like.
 */
#pragma once

// Builds WAV files byte by byte, so that tests can make any variant or any fault.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wendrel::test {

using Bytes = std::vector<std::uint8_t>;

// Appends the lowest `bytes` bytes of v, least significant first, and drops the higher bytes:
// put_le(b, 0x12345, 2) appends 0x45, then 0x23.
inline void put_le(Bytes& b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes chunk(const char* id, const Bytes& body, bool pad = true) {
  Bytes c(id, id + 4);
  put_le(c, body.size(), 4);
  c.insert(c.end(), body.begin(), body.end());
  // An odd body gets one zero pad byte after it, while the size field keeps the unpadded length;
  // pad = false leaves the chunk unaligned.
  if (pad && body.size() % 2 == 1) c.push_back(0);
  return c;
}

inline Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  Bytes b;
  // Block align is channels times whole bytes per sample, with bits rounded up: 2 channels of 24
  // bits give 2 * 3 = 6. The byte rate below is rate times this, multiplied in 64 bits and then
  // cut to 4 bytes.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  put_le(b, tag, 2);
  put_le(b, channels, 2);
  put_le(b, rate, 4);
  put_le(b, std::uint64_t{rate} * align, 4);
  put_le(b, align, 2);
  put_le(b, bits, 2);
  return b;
}

// WAVE_FORMAT_EXTENSIBLE with the given subformat tag (1 PCM, 3 float).
inline Bytes extensible_fmt_body(std::uint16_t sub_tag, std::uint16_t channels, std::uint32_t rate,
                                 std::uint16_t bits) {
  Bytes b = fmt_body(0xFFFE, channels, rate, bits);
  // Extension size 22 counts the valid-bits field (2), the channel mask (4), the subformat tag (2)
  // and the 14 bytes that follow.
  put_le(b, 22, 2);
  put_le(b, bits, 2);
  put_le(b, 0, 4);
  put_le(b, sub_tag, 2);
  const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  b.insert(b.end(), tail, tail + 14);
  return b;
}

inline Bytes riff(const std::vector<Bytes>& chunks) {
  Bytes body{'W', 'A', 'V', 'E'};
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes out{'R', 'I', 'F', 'F'};
  // The RIFF size covers the WAVE tag and every chunk, but not the 8 bytes of the RIFF id and size
  // themselves.
  put_le(out, body.size(), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes samples_le(const std::vector<std::int64_t>& values, int bytes) {
  Bytes b;
  // Negative values pass through uint64 and keep their two's-complement low bytes: -1 at 2 bytes
  // becomes 0xFF 0xFF.
  for (std::int64_t v : values) put_le(b, static_cast<std::uint64_t>(v), bytes);
  return b;
}

template <class T>
Bytes floats_le(const std::vector<T>& values) {
  // Copies T's bytes as they sit in memory, so the output is little-endian only on a little-endian
  // host.
  Bytes b(values.size() * sizeof(T));
  std::memcpy(b.data(), values.data(), b.size());
  return b;
}

}  // namespace wendrel::test
