/*
 * Tests decode_wav, which turns the bytes of a WAV file into mono float samples at 48 kHz.
 * DecodeWav cases cover PCM of 8, 16, 24 and 32 bits, 32- and 64-bit float, the extensible fmt,
 * extra and misordered chunks, partial frames, channel averaging and resampling. CorruptWav cases
 * check that each malformed or unsupported file throws WavFormatError with a message naming the
 * reason. Files are built with the riff, chunk and sample helpers, then patched or cut by the
 * small helpers here.
 */
#include "bank/wav_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "tests/bank/wav_test_files.h"

namespace wendrel {
namespace {

using namespace wendrel::test;

struct DecodeCase {
  const char* name;
  Bytes file;
  Samples expected;
};

class DecodeWav : public ::testing::TestWithParam<DecodeCase> {};

// Samples compare exactly, so expected values must be the very floats the decoder produces, not
// approximations.
TEST_P(DecodeWav, GivesMonoSamplesAt48k) { EXPECT_EQ(decode_wav(GetParam().file), GetParam().expected); }

// Rounds an expected value worked out in double to float, as Samples stores it.
float q(double v) { return static_cast<float>(v); }
// From 24 kHz, three input frames become six output frames read at positions j * 2/5 and linearly
// interpolated: position 1.2 lies 0.2 past the peak at 1, giving 1 - 0.2 = 0.8.
constexpr double kStep = 2.0 / 5.0;

const Bytes kPcm16Mono = fmt_body(1, 1, 48000, 16);
const Bytes kEngineData = samples_le({0, 32767, -32768, 16383, -1}, 2);
// Integer samples are divided by their largest positive value, so 32767 is 1.0 and -32768 lands
// slightly below -1.0.
const Samples kEngineSamples = {0.0f, 1.0f, -32768.0f / 32767.0f, 16383.0f / 32767.0f, -1.0f / 32767.0f};

// 8-bit data is unsigned around 128, so 255 gives 1.0 and 0 gives -128/127; channels are averaged,
// so 100 and 300 give 200/32767, written 400/65534, and the 64-bit pair 0.5 and 0.25 gives 0.375.
// From 96 kHz the four frames shrink to their first and last, and a single frame at 44.1 kHz stays
// one frame.
INSTANTIATE_TEST_SUITE_P(
    Variants, DecodeWav,
    ::testing::Values(
        DecodeCase{"engine_16_bit_mono", riff({chunk("fmt ", kPcm16Mono), chunk("data", kEngineData)}), kEngineSamples},
        DecodeCase{"zero_frames", riff({chunk("fmt ", kPcm16Mono), chunk("data", {})}), {}},
        DecodeCase{"pcm_8_bit_unsigned_odd_frames",
                   riff({chunk("fmt ", fmt_body(1, 1, 48000, 8)), chunk("data", {128, 255, 0}), chunk("LIST", {1, 2})}),
                   {0.0f, 1.0f, q(-128.0 / 127.0)}},
        DecodeCase{"pcm_16_bit_stereo_averaged",
                   riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)), chunk("data", samples_le({100, 300, -32768, 32767}, 2))}),
                   {q(400.0 / 65534.0), q(-1.0 / 65534.0)}},
        DecodeCase{"pcm_24_bit",
                   riff({chunk("fmt ", fmt_body(1, 1, 48000, 24)),
                         chunk("data", samples_le({8388607, -8388608, 1, 0}, 3))}),
                   {1.0f, q(-8388608.0 / 8388607.0), q(1.0 / 8388607.0), 0.0f}},
        DecodeCase{"pcm_32_bit",
                   riff({chunk("fmt ", fmt_body(1, 1, 48000, 32)),
                         chunk("data", samples_le({2147483647, -2147483648LL, 65536}, 4))}),
                   {1.0f, q(-2147483648.0 / 2147483647.0), q(65536.0 / 2147483647.0)}},
        DecodeCase{"float_32", riff({chunk("fmt ", fmt_body(3, 1, 48000, 32)), chunk("data", floats_le<float>({0.5f, -0.25f, 1.5f}))}),
                   {0.5f, -0.25f, 1.5f}},
        DecodeCase{"float_64_stereo",
                   riff({chunk("fmt ", fmt_body(3, 2, 48000, 64)), chunk("data", floats_le<double>({0.5, 0.25, -1.0, 0.0}))}),
                   {0.375f, -0.5f}},
        DecodeCase{"extensible_24_bit_stereo",
                   riff({chunk("fmt ", extensible_fmt_body(1, 2, 48000, 24)),
                         chunk("data", samples_le({8388607, 8388607, -2, 0}, 3))}),
                   {1.0f, q(-1.0 / 8388607.0)}},
        DecodeCase{"extensible_float_6_channels",
                   riff({chunk("fmt ", extensible_fmt_body(3, 6, 48000, 32)),
                         chunk("data", floats_le<float>({0.6f, 0.6f, 0.6f, 0.0f, 0.0f, 0.0f}))}),
                   {q((0.6f + 0.6f + double(0.6f)) / 6.0)}},
        DecodeCase{"chunks_around_data_with_odd_padding",
                   riff({chunk("LIST", {'a', 'b', 'c'}), chunk("fmt ", kPcm16Mono), chunk("fact", {1, 0, 0, 0}),
                         chunk("junk", {9}), chunk("data", kEngineData), chunk("id3 ", {1, 2, 3})}),
                   kEngineSamples},
        DecodeCase{"data_before_fmt", riff({chunk("data", kEngineData), chunk("fmt ", kPcm16Mono)}), kEngineSamples},
        DecodeCase{"odd_data_without_its_pad_byte_at_the_end",
                   riff({chunk("fmt ", fmt_body(1, 1, 48000, 8)), chunk("data", {255}, false)}), {1.0f}},
        DecodeCase{"trailing_partial_frame_ignored",
                   riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)), chunk("data", samples_le({32767, 32767, 5}, 2))}),
                   {1.0f}},
        DecodeCase{"upsampled_from_24k",
                   riff({chunk("fmt ", fmt_body(3, 1, 24000, 32)), chunk("data", floats_le<float>({0.0f, 1.0f, 0.0f}))}),
                   // Six frames read at j * step, step = 2 / 5, the last pinned to 2.
                   {0.0f, q(1 * kStep), q(2 * kStep), q(1.0 - (3 * kStep - 1.0)), q(1.0 - (4 * kStep - 1.0)), 0.0f}},
        DecodeCase{"downsampled_from_96k",
                   riff({chunk("fmt ", fmt_body(1, 1, 96000, 16)), chunk("data", samples_le({32767, 0, 0, -32767}, 2))}),
                   {1.0f, -1.0f}},
        DecodeCase{"one_frame_at_44_1k_stays_one_frame",
                   riff({chunk("fmt ", fmt_body(1, 1, 44100, 16)), chunk("data", samples_le({32767}, 2))}), {1.0f}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case pairs a broken file with a fragment its error message must contain.
struct CorruptCase {
  const char* name;
  Bytes file;
  const char* message_part;
};

class CorruptWav : public ::testing::TestWithParam<CorruptCase> {};

// A file that decodes, or any other exception type, fails the test.
TEST_P(CorruptWav, IsAFormatErrorThatSaysWhy) {
  try {
    decode_wav(GetParam().file);
    FAIL() << "decoded a corrupt file";
  } catch (const WavFormatError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(GetParam().message_part));
  }
}

// Overwrites four bytes little-endian at a byte offset, here to inflate a chunk size beyond the
// end of the file.
Bytes with_u32_at(Bytes b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

// Patches one 16-bit field of the plain 16-bit mono fmt body; the cases use offset 0 for the
// format tag, 2 for channels, 12 for block align and 14 for bits per sample.
Bytes fmt_with(std::size_t at, std::uint16_t v) {
  Bytes f = kPcm16Mono;
  f[at] = static_cast<std::uint8_t>(v);
  f[at + 1] = static_cast<std::uint8_t>(v >> 8);
  return f;
}

// A 12-byte RIFF header and a 24-byte fmt chunk put the fmt size at offset 16 and the data chunk's
// size at offset 40.
const Bytes kEngineFile = riff({chunk("fmt ", kPcm16Mono), chunk("data", kEngineData)});

// Cuts a file to size bytes: 10 stops inside the RIFF header and 30 inside the fmt body.
Bytes truncated(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

// Flips the last byte of the extensible fmt body, which lies in its subformat GUID.
Bytes wrong_guid() {
  Bytes f = extensible_fmt_body(1, 1, 48000, 16);
  f.back() ^= 0xFF;
  return f;
}

// Block align 4 contradicts one channel of 16 bits, which needs 2; the last case has 1000001
// frames at 1 kHz, which at 48 kHz would come to about 48 million frames, over the 48000000 limit.
INSTANTIATE_TEST_SUITE_P(
    Faults, CorruptWav,
    ::testing::Values(
        CorruptCase{"empty", {}, "not a RIFF/WAVE file"},
        CorruptCase{"header_cut_short", truncated(kEngineFile, 10), "not a RIFF/WAVE file"},
        CorruptCase{"rifx", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "not a RIFF/WAVE file"},
        CorruptCase{"not_wave", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, "not a RIFF/WAVE file"},
        CorruptCase{"no_fmt", riff({chunk("data", kEngineData)}), "no fmt chunk"},
        CorruptCase{"no_data", riff({chunk("fmt ", kPcm16Mono)}), "no data chunk"},
        CorruptCase{"fmt_cut_in_the_middle", truncated(kEngineFile, 30), "truncated"},
        CorruptCase{"data_cut_in_the_middle", truncated(kEngineFile, kEngineFile.size() - 3), "truncated"},
        CorruptCase{"data_size_beyond_the_file", with_u32_at(kEngineFile, 40, 0xFFFFFFFF), "truncated"},
        CorruptCase{"fmt_size_beyond_the_file", with_u32_at(kEngineFile, 16, 0xFFFFFFF0), "truncated"},
        CorruptCase{"fmt_too_short", riff({chunk("fmt ", truncated(kPcm16Mono, 14)), chunk("data", kEngineData)}), "too short"},
        CorruptCase{"adpcm", riff({chunk("fmt ", fmt_with(0, 2)), chunk("data", kEngineData)}), "0x0002 is not PCM or float"},
        CorruptCase{"extensible_unknown_guid", riff({chunk("fmt ", wrong_guid()), chunk("data", kEngineData)}), "GUID"},
        CorruptCase{"extensible_too_short",
                    riff({chunk("fmt ", truncated(extensible_fmt_body(1, 1, 48000, 16), 30)), chunk("data", kEngineData)}),
                    "too short"},
        CorruptCase{"zero_bits", riff({chunk("fmt ", fmt_with(14, 0)), chunk("data", kEngineData)}), "0 bits"},
        CorruptCase{"forty_bits", riff({chunk("fmt ", fmt_with(14, 40)), chunk("data", kEngineData)}), "40 bits"},
        CorruptCase{"float_16", riff({chunk("fmt ", fmt_body(3, 1, 48000, 16)), chunk("data", kEngineData)}), "16 bits"},
        CorruptCase{"zero_channels", riff({chunk("fmt ", fmt_with(2, 0)), chunk("data", kEngineData)}), "0 channels"},
        CorruptCase{"zero_rate", riff({chunk("fmt ", fmt_body(1, 1, 0, 16)), chunk("data", kEngineData)}), "sample rate 0"},
        CorruptCase{"absurd_rate", riff({chunk("fmt ", fmt_body(1, 1, 4000000000u, 16)), chunk("data", kEngineData)}),
                    "sample rate 4000000000"},
        CorruptCase{"block_align_mismatch", riff({chunk("fmt ", fmt_with(12, 4)), chunk("data", kEngineData)}),
                    "block align 4"},
        CorruptCase{"float_nan", riff({chunk("fmt ", fmt_body(3, 1, 48000, 32)),
                                      chunk("data", floats_le<float>({0.0f, std::numeric_limits<float>::quiet_NaN()}))}),
                    "not a finite number"},
        CorruptCase{"clip_beyond_the_length_limit",
                    riff({chunk("fmt ", fmt_body(1, 1, 1000, 8)), chunk("data", Bytes(1000001, 128))}),
                    "more than 48000000"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wendrel
