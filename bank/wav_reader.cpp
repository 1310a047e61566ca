/*
 * Decodes a WAV file held in memory into engine samples in three steps. find_chunks walks the RIFF
 * chunk list for the first fmt and data chunks. parse_format checks the fmt chunk and reduces it,
 * extensible or not, to an encoding, a channel count, a rate and a sample width. mono_samples
 * averages each frame's channels into one float, and decode_wav then resamples when the file's
 * rate is not SAMPLE_RATE. Every length check is made against the bytes actually present, and
 * every failure is a WavFormatError whose text names the value it refused.
 */
#include "bank/wav_reader.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/audio_format.h"
#include "dsp/transforms.h"

namespace wendrel {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint32_t kMinRate = 1000;
constexpr std::uint32_t kMaxRate = 1000000;
constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// The KSDATAFORMAT_SUBTYPE GUID after its first two bytes, which carry the format tag.
constexpr std::array<std::uint8_t, 14> kSubformatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Little-endian reads with unchecked indexing; each caller first checks that the bytes it reads
// lie inside b.
std::uint16_t u16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t u32(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
bool id_is(Bytes b, std::size_t at, const char (&id)[5]) { return std::memcmp(b.data() + at, id, 4) == 0; }

// Shows a chunk id in an error message with any byte outside printable ASCII as '?', so the bytes
// 'd', 'a', 0x00, 'a' become "da?a".
std::string printable_id(Bytes b, std::size_t at) {
  std::string s;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = static_cast<char>(b[at + i]);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

enum class Encoding { kUnsigned8, kSigned, kFloat };

struct Format {
  Encoding encoding;
  std::size_t channels;
  std::uint32_t rate;
  std::size_t sample_bytes;
  std::size_t block_align;
};

Format parse_format(Bytes fmt) {
  if (fmt.size() < 16) throw WavFormatError("fmt chunk of " + std::to_string(fmt.size()) + " bytes is too short");
  std::uint16_t tag = u16(fmt, 0);
  const std::uint16_t channels = u16(fmt, 2);
  const std::uint32_t rate = u32(fmt, 4);
  const std::uint16_t block_align = u16(fmt, 12);
  const std::uint16_t bits = u16(fmt, 14);
  if (tag == kTagExtensible) {
    // The value at offset 16 is the extension's length; 22 bytes reach through the subformat GUID,
    // which ends at byte 40.
    if (fmt.size() < 40 || u16(fmt, 16) < 22)
      throw WavFormatError("extensible fmt chunk is too short for its subformat");
    if (std::memcmp(fmt.data() + 26, kSubformatTail.data(), kSubformatTail.size()) != 0)
      throw WavFormatError("extensible subformat is not a PCM or float GUID");
    tag = u16(fmt, 24);
  }

  Format f{};
  if (tag == kTagPcm) {
    if (bits < 1 || bits > 32) throw WavFormatError("PCM of " + std::to_string(bits) + " bits is not supported");
    // Bits round up to whole bytes: 12 bits take 2, 24 take 3, and anything up to 8 takes 1 and is
    // read as unsigned.
    f.sample_bytes = (bits + 7u) / 8u;
    f.encoding = f.sample_bytes == 1 ? Encoding::kUnsigned8 : Encoding::kSigned;
  } else if (tag == kTagFloat) {
    if (bits != 32 && bits != 64)
      throw WavFormatError("float samples of " + std::to_string(bits) + " bits are not supported");
    f.sample_bytes = bits / 8u;
    f.encoding = Encoding::kFloat;
  } else {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(tag));
    throw WavFormatError(std::string("format tag ") + hex + " is not PCM or float");
  }
  if (channels == 0) throw WavFormatError("the file has 0 channels");
  if (rate < kMinRate || rate > kMaxRate)
    throw WavFormatError("sample rate " + std::to_string(rate) + " Hz is outside " + std::to_string(kMinRate) +
                         " to " + std::to_string(kMaxRate) + " Hz");
  f.channels = channels;
  f.rate = rate;
  // Computed rather than taken from the header: 2 channels of 3 bytes must be declared as 6, else
  // the file is refused, so stepping through frames never relies on the header's value.
  f.block_align = f.channels * f.sample_bytes;
  if (block_align != f.block_align)
    throw WavFormatError("block align " + std::to_string(block_align) + " does not match " +
                         std::to_string(channels) + " channel(s) of " + std::to_string(f.sample_bytes) + " bytes");
  return f;
}

struct Chunks {
  Bytes fmt;
  Bytes data;
};

// Walks the chunks until both "fmt " and "data" are found; the first of each counts.
Chunks find_chunks(Bytes file) {
  if (file.size() < 12 || !id_is(file, 0, "RIFF") || !id_is(file, 8, "WAVE"))
    throw WavFormatError("not a RIFF/WAVE file");
  std::optional<Bytes> fmt;
  std::optional<Bytes> data;
  std::size_t pos = 12;
  // pos never passes file.size(), so this subtraction cannot wrap; fewer than 8 bytes left for a
  // chunk header ends the walk and are ignored.
  while (!(fmt && data) && file.size() - pos >= 8) {
    const std::size_t body = pos + 8;
    const std::size_t size = u32(file, pos + 4);
    // Written as a subtraction so that no sum of header values can wrap.
    if (size > file.size() - body)
      throw WavFormatError("chunk '" + printable_id(file, pos) + "' of " + std::to_string(size) +
                           " bytes runs past the end of the file (" + std::to_string(file.size() - body) +
                           " bytes left): the file is truncated");
    const Bytes chunk = file.subspan(body, size);
    if (!fmt && id_is(file, pos, "fmt ")) fmt = chunk;
    if (!data && id_is(file, pos, "data")) data = chunk;
    pos = body + size;
    // RIFF pads odd-sized chunks to an even length; the pad is skipped only when a byte is there,
    // so a file that lacks its final pad still decodes.
    if (size % 2 == 1 && pos < file.size()) ++pos;
  }
  if (!fmt) throw WavFormatError("no fmt chunk");
  if (!data) throw WavFormatError("no data chunk");
  return {*fmt, *data};
}

// The largest positive code of the width reads as 1.0.
double full_scale(std::size_t sample_bytes) { return std::ldexp(1.0, static_cast<int>(8 * sample_bytes - 1)) - 1.0; }

// With 3 bytes FF FF FF: v = 0xFFFFFF and sign = 0x800000; v ^ sign = 0x7FFFFF, minus 0x800000
// gives -1.
std::int64_t signed_sample(const std::uint8_t* p, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  const std::uint32_t sign = 1u << (8 * bytes - 1);
  // Sign-extend from the container's width.
  return static_cast<std::int64_t>(v ^ sign) - static_cast<std::int64_t>(sign);
}

// Rebuilds the float from its little-endian bytes through memcpy, so the result does not depend on
// the host's byte order or alignment.
double float_sample(const std::uint8_t* p, std::size_t bytes) {
  double v;
  if (bytes == 4) {
    std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    v = f;
  } else {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    std::memcpy(&v, &bits, sizeof v);
  }
  if (!std::isfinite(v)) throw WavFormatError("the data holds a float sample that is not a finite number");
  return v;
}

Samples engine_format_samples(Bytes data, std::size_t frames) {
  Samples out(frames);
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = static_cast<float>(static_cast<std::int16_t>(u16(data, 2 * i))) / 32767.0f;
  return out;
}

// Integer widths: one division of the channel sum, so mono values are the correctly rounded
// float of v / full scale (the engine's own 16-bit files read back as float(v) / 32767).
Samples mono_samples(Bytes data, const Format& f, std::size_t frames) {
  if (f.encoding == Encoding::kSigned && f.sample_bytes == 2 && f.channels == 1)
    return engine_format_samples(data, frames);
  Samples out(frames);
  const std::uint8_t* p = data.data();
  // For 16-bit stereo the divisor is 32767 * 2, so one division both averages and scales: codes
  // 32767 and 32767 give exactly 1.0.
  const double divisor = full_scale(f.sample_bytes) * static_cast<double>(f.channels);
  for (std::size_t i = 0; i < frames; ++i) {
    double sum = 0.0;
    if (f.encoding == Encoding::kFloat) {
      for (std::size_t c = 0; c < f.channels; ++c, p += f.sample_bytes) sum += float_sample(p, f.sample_bytes);
      out[i] = static_cast<float>(sum / static_cast<double>(f.channels));
      continue;
    }
    std::int64_t total = 0;
    for (std::size_t c = 0; c < f.channels; ++c, p += f.sample_bytes)
      total += f.encoding == Encoding::kUnsigned8 ? static_cast<std::int64_t>(*p) - 128 : signed_sample(p, f.sample_bytes);
    out[i] = static_cast<float>(static_cast<double>(total) / divisor);
  }
  return out;
}

}  // namespace

Samples decode_wav(std::span<const std::uint8_t> bytes) {
  const Chunks chunks = find_chunks(bytes);
  const Format f = parse_format(chunks.fmt);
  // Integer division drops a trailing partial frame: 7 bytes of 16-bit stereo make one frame.
  // block_align is at least 1, since channels and width are.
  const std::size_t frames = chunks.data.size() / f.block_align;

  // For example, 44 100 frames at 44 100 Hz give 44100 * 48000 / 44100 = 48 000 frames.
  const std::uint64_t out_len = f.rate == SAMPLE_RATE ? frames : static_cast<std::uint64_t>(frames) * SAMPLE_RATE / f.rate;
  // Checked before any sample is decoded, so an over-long file is refused before the sample buffer
  // is allocated.
  if (out_len > kMaxTransformFrames)
    throw WavFormatError("the file would make a clip of " + std::to_string(out_len) + " frames, more than " +
                         std::to_string(kMaxTransformFrames));

  Samples mono = mono_samples(chunks.data, f, frames);
  // An empty data chunk returns an empty clip without resampling; a short non-empty one still gets
  // at least one frame below.
  if (f.rate == SAMPLE_RATE || mono.empty()) return mono;
  return resample_to_length(mono, out_len < 1 ? 1 : static_cast<std::size_t>(out_len));
}

}  // namespace wendrel
