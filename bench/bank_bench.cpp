// The slot bank's two whole-file paths: a capture of the full ten seconds into a slot file
// (grab_last, fade, 16-bit encoding, the atomic replace with its flush to disk), and loading ten
// full slot files at start.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "bank/slot_bank.h"
#include "capture/capture_stream.h"
#include "config/config.h"
#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "engine/slot_actions.h"

namespace wendrel {
namespace {

// A running ring full of a tone, and a bank folder of its own.
EngineState& engine_with_full_ring() {
  const auto dir = std::filesystem::temp_directory_path() / "wendrel_bank_bench";
  std::filesystem::remove_all(dir);
  auto device = std::make_shared<AudioDeviceDouble>();
  EngineState& e = reset_engine_state_for_tests(dir, device, nullptr);
  profile_step(e.config);
  start_capture(e.capture, *e.audio, std::nullopt);
  std::vector<float> block(BLOCKSIZE_CAPTURE);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * static_cast<float>(i % 97) / 97.0f;
  const StreamHandle stream = e.capture.stream.load();
  for (int b = 0; b < SAMPLE_RATE * BUFFER_SECONDS / BLOCKSIZE_CAPTURE + 1; ++b)
    device->drive_input(stream, block.data(), 1, BLOCKSIZE_CAPTURE);
  e.config.settings.play_seconds.store(BUFFER_SECONDS);
  e.reporter.take_all();
  return e;
}

void BM_CaptureTenSecondsToWav(benchmark::State& state) {
  EngineState& e = engine_with_full_ring();
  for (auto _ : state) capture_and_save(e, 0);
  e.reporter.take_all();
}
BENCHMARK(BM_CaptureTenSecondsToWav)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadTenFullSlots(benchmark::State& state) {
  EngineState& e = engine_with_full_ring();
  for (int s = 0; s < SLOT_COUNT; ++s) capture_and_save(e, s);
  for (auto _ : state) e.bank.load();
  e.reporter.take_all();
}
BENCHMARK(BM_LoadTenFullSlots)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace wendrel
