// A running engine on the device double, its streams driven at the real block rates, while other
// threads fire random actions, reloads and hotkey presses thousands of times and a fault thread
// breaks plays, the streams and their restart, the bank folder and the configuration underneath
// them. Run once on the double alone, and once on the double under the supervised device layer,
// where devices and the whole sound server also go away and come back.
// Afterwards the engine must still answer, every slot file must be a whole WAV file, and the
// mixing queue must never have held more than five entries after a block.
//
// WENDREL_STRESS_SECONDS sets the length of the random phase (20 s by default). A watchdog
// prints every thread's stack (through gdb) and ends the process if the threads do not finish.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bank/slot_bank.h"
#include "bank/slot_file.h"
#include "bank/wav_reader.h"
#include "capture/capture_ring.h"
#include "config/config.h"
#include "device/double/audio_device_double.h"
#include "device/supervised_device.h"
#include "engine/engine_start.h"
#include "engine/reload.h"
#include "engine/engine_state.h"
#include "engine/shutdown.h"
#include "engine/slot_actions.h"
#include "engine/hotkey_binding.h"
#include "output/mix_queue.h"
#include "output/passthrough.h"
#include "output/playback.h"
#include "output/playback_thread.h"
#include "tests/support/eventually.h"
#include "tests/support/recording_hotkey_service.h"
#include "tests/support/supervision_doubles.h"
#include "tests/support/test_folder.h"

namespace wendrel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMic = 0;
constexpr int kVmic = 1;
constexpr int kHead = 2;
constexpr int kActionThreads = 3;

double stress_seconds() {
  const char* text = std::getenv("WENDREL_STRESS_SECONDS");
  const double s = text ? std::atof(text) : 0.0;
  return s > 0 ? s : 20.0;
}

// Ends the process with every thread's stack when the test does not reach disarm() in time: a
// deadlock must fail the run with the place it hangs, not stall CI until its own timeout.
class Watchdog {
 public:
  explicit Watchdog(double seconds) : thread_([this, seconds] { watch(seconds); }) {}
  ~Watchdog() { disarm(); }
  void disarm() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch(double seconds) {
    std::unique_lock lock(mutex_);
    if (cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) return;
    std::fprintf(stderr, "[watchdog] the stress threads did not finish within %.0f s; their stacks:\n", seconds);
    std::fflush(stderr);
    const std::string gdb = "gdb -p " + std::to_string(::getpid()) +
                            " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 1>&2";
    if (std::system(gdb.c_str()) != 0) std::fprintf(stderr, "[watchdog] gdb could not print the stacks\n");
    std::abort();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The lines the engine printed, drained while the test runs so they never pile up, counted by
// their beginning.
class LineCounter {
 public:
  void drain(EngineState& e) {
    for (const std::string& line : e.reporter.take_all()) {
      std::lock_guard lock(mutex_);
      ++counts_[line.substr(0, line.find_first_of(":0123456789"))];
    }
  }
  int count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [start, c] : counts_)
      if (start.rfind(prefix, 0) == 0) n += c;
    return n;
  }
  std::map<std::string, int> all() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

const char* const kConfigs[] = {
    R"({"record_length": 3.0, "mic_passthrough": true, "pitch_down": 4, "pitch_up": 4,
        "speed_multiplier": 1.0, "replay_volume": 100, "mic_volume": 1.0})",
    R"({"record_length": 1.5, "pitch_down": 7, "pitch_up": 2, "speed_multiplier": 1.25, "replay_volume": 80,
        "mic_volume": 0.5})",
    R"({"record_length": 0.5, "speed_multiplier": 0.75, "replay_volume": 150})",
    R"({"record_length": 2, "speed_multiplier": 1)",  // cut short, as if read while being written
    "not json at all",
};

// Writes in place, so that a reload may read the file half written.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

float stored_sample(float x) {
  const float clipped = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
  return static_cast<float>(static_cast<std::int16_t>(static_cast<std::int32_t>(clipped * 32767.0f))) / 32767.0f;
}

class Stress : public ::testing::TestWithParam<bool> {
 protected:
  bool supervised() const { return GetParam(); }

  void SetUp() override {
    dir_ = test::make_test_folder("wendrel_stress");
    device_ = std::make_shared<AudioDeviceDouble>();
    device_->set_auto_drive(true, 440.0, 0.25f);
    device_->set_play_time_scale(0.02);
    hotkeys_ = std::make_shared<RecordingHotkeyService>();
    std::shared_ptr<AudioDevice> audio = device_;
    if (supervised()) {
      server_ = std::make_shared<ServerDouble>();
      audio = make_supervised_device(device_, std::make_shared<DirectoryDouble>(), server_,
                                     {std::chrono::milliseconds(10), std::chrono::milliseconds(50),
                                      std::chrono::milliseconds(250)});
    }
    e_ = &reset_engine_state_for_tests(dir_, audio, hotkeys_);
    set_hotkey_provider([] { return std::optional<HotkeyMap>(default_hotkey_map()); });
    write_text(e_->config.cfg_path, kConfigs[0]);
    reload_config(*e_);
    init_engine((*e_), kVmic, kHead, kMic, std::nullopt);
  }

  void TearDown() override {
    set_hotkey_provider(nullptr);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  std::shared_ptr<AudioDeviceDouble> device_;
  std::shared_ptr<ServerDouble> server_;  // supervised only
  std::shared_ptr<RecordingHotkeyService> hotkeys_;
  EngineState* e_ = nullptr;
};

// One random action of the slot actions, playback and capture, as the hotkey service or the
// host would call it.
void random_action(std::mt19937& rng, RecordingHotkeyService& hotkeys) {
  const int s = std::uniform_int_distribution<int>(0, SLOT_COUNT - 1)(rng);
  switch (std::uniform_int_distribution<int>(0, 8)(rng)) {
    case 0: capture_and_save(engine(), s); break;
    case 1: play_slot(engine(), s); break;
    case 2: pitch_play(engine(), s, WholeNumber(std::uniform_int_distribution<int>(-12, 12)(rng))); break;
    case 3: reverse_play(engine(), s); break;
    case 4: local_play(engine(), s); break;
    case 5: stop_playback(engine().output); break;
    case 6: {
      // A key press through the service: the limiter, then the action, on this thread.
      const std::vector<std::string> texts = hotkeys.texts();
      if (!texts.empty()) hotkeys.press(texts[std::uniform_int_distribution<std::size_t>(0, texts.size() - 1)(rng)]);
      break;
    }
    case 7: (void)engine().capture.ring.grab_last(std::uniform_real_distribution<double>(0.0, 12.0)(rng)); break;
    default: engine().bank.save(s); break;
  }
}

// The faults, one after the other, each for a short while. Under supervision, devices and the
// server also go away and come back.
class FaultInjector {
 public:
  FaultInjector(EngineState& e, AudioDeviceDouble& device, ServerDouble* server)
      : e_(e), device_(device), server_(server) {}

  void inject(int which) {
    switch (which % (server_ ? 9 : 7)) {
      case 0: set_fault([](AudioDeviceDouble::Faults& f) { f.play = "device unavailable"; }); break;
      case 1: set_fault([](AudioDeviceDouble::Faults& f) { f.play_failing_device = kHead; }); break;
      case 2: restart_fails_after_overflows(); break;
      case 3: bank_replaced_by_a_file(); break;
      case 4: directory_in_the_way_of_a_slot_file(which); break;
      case 5: stream_dies(which); break;
      case 6: profile_switched(which); break;
      case 7: device_goes_away_and_comes_back(which); break;
      default: server_goes_away_and_comes_back(); break;
    }
  }

  // Undoes whatever is still broken, so that the engine can be checked afterwards.
  void heal() {
    device_.set_faults({});
    if (server_) {
      server_->set_connected(true);
      for (int d : {kMic, kVmic, kHead}) server_->set_present(d, true);
    }
    for (auto* slot : {&e_.capture.stream, &e_.output.passthrough})
      if (StreamHandle stream = slot->load(); stream && !stream->active()) stream->start();
  }

 private:
  template <class F>
  void set_fault(F&& set) {
    AudioDeviceDouble::Faults f;
    set(f);
    device_.set_faults(f);
  }

  // The double's running stream behind one of the engine's (under supervision, the engine holds
  // a handle of the supervised layer instead).
  StreamHandle running_double_stream(bool passthrough) {
    for (const StreamHandle& s : device_.streams()) {
      const auto rec = device_.record(s);
      if (rec.state != AudioDeviceDouble::StreamState::kRunning) continue;
      // The passthrough's output side, or the capture (the passthrough's own input is low latency).
      if (passthrough ? rec.output : (!rec.output && !rec.duplex && !rec.input_params.low_latency)) return s;
    }
    return nullptr;
  }

  // A run of overflows starts a recovery whose restart fails: the stream stays stopped until
  // heal() starts it again.
  void restart_fails_after_overflows() {
    StreamHandle capture = e_.capture.stream.load();
    StreamHandle driven = server_ ? running_double_stream(false) : capture;
    if (!capture || !driven) return;
    set_fault([](AudioDeviceDouble::Faults& f) { f.start = "device lost"; });
    std::vector<float> block(BLOCKSIZE_CAPTURE, 0.0f);
    for (int k = 0; k < OVERFLOW_THRESHOLD; ++k)
      device_.drive_input(driven, block.data(), 1, BLOCKSIZE_CAPTURE, kInputOverflow);
    // Long enough for the recovery's wait, stop and failed start.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    device_.set_faults({});
    if (!capture->active()) capture->start();
  }

  // A profile whose bank folder is a file: the reload fails to make the folder, and the saves
  // that follow go to the file's path and fail.
  void bank_replaced_by_a_file() {
    const fs::path blocked = e_.config.appdir / "profiles" / "profile_3_data";
    std::error_code ec;
    fs::remove_all(blocked, ec);
    write_text(blocked, "a file where the bank folder should be");
    write_text(e_.config.appdir / "active_profile.txt", "3");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_text(e_.config.appdir / "active_profile.txt", "1");
    fs::remove(blocked, ec);
  }

  // A folder with a file in it where the slot file should go: the save's final rename fails.
  void directory_in_the_way_of_a_slot_file(int which) {
    const auto bank = e_.config.bank_dir.load();
    if (!bank) return;
    const fs::path slot = *bank / ("slot" + std::to_string(which % SLOT_COUNT) + ".wav");
    std::error_code ec;
    fs::remove(slot, ec);
    fs::create_directories(slot / "in_the_way", ec);
    if (ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    fs::remove_all(slot, ec);
  }

  // A device error ends one stream's callbacks. The engine's stream watch reports it, and the host
  // brings the stream back as a GUI restarting the engine would; under supervision the layer
  // opens it again by itself.
  void stream_dies(int which) {
    const bool passthrough = (which / 7) % 2;
    StreamHandle stream = passthrough ? e_.output.passthrough.load() : e_.capture.stream.load();
    if (!stream || !stream->active()) return;
    StreamHandle failing = stream;
    if (server_)
      failing = running_double_stream(passthrough);
    else if (auto* streams = dynamic_cast<PassthroughStreams*>(stream.get()))
      failing = streams->output();
    if (!failing) return;
    device_.fail_stream(failing);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(e_.streams_lock);
    if (e_.output.passthrough.load() != stream && e_.capture.stream.load() != stream) return;
    try {
      stream->stop();
      stream->start();
    } catch (const std::exception&) {
      // A start fault injected at the same time; the next overflow recovery tries again.
    }
  }

  void profile_switched(int which) { write_text(e_.config.appdir / "active_profile.txt", std::to_string(1 + which % 2)); }

  // The microphone, the virtual microphone or the headset unplugged for a moment.
  void device_goes_away_and_comes_back(int which) {
    const int device = std::array{kMic, kVmic, kHead}[static_cast<std::size_t>((which / 9) % 3)];
    server_->set_present(device, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server_->set_present(device, true);
  }

  // The sound server restarted: every device at once.
  void server_goes_away_and_comes_back() {
    server_->set_connected(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server_->set_connected(true);
  }

  EngineState& e_;
  AudioDeviceDouble& device_;
  ServerDouble* server_;
};

TEST_P(Stress, RandomActionsReloadsAndFaultsOnARunningEngine) {
  const double seconds = stress_seconds();
  // Generous: the sanitizer builds run several times slower, and the watchdog is for hangs.
  Watchdog watchdog(seconds * 3 + 120);
  LineCounter lines;
  std::atomic<bool> stop{false};
  std::atomic<long> actions{0};
  std::atomic<long> reloads{0};
  std::atomic<long> action_errors{0};
  std::atomic<std::size_t> largest_queue{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kActionThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234u + static_cast<unsigned>(t));
      while (!stop.load()) {
        try {
          random_action(rng, *hotkeys_);
        } catch (const std::exception&) {
          ++action_errors;  // a refused record length or pitch reaches the caller by design
        }
        ++actions;
      }
    });
  }
  // The host thread: configuration and hotkey reloads while the configuration file changes.
  threads.emplace_back([&] {
    std::mt19937 rng(99);
    while (!stop.load()) {
      write_text(e_->config.cfg_path, kConfigs[std::uniform_int_distribution<std::size_t>(0, std::size(kConfigs) - 1)(rng)]);
      try {
        if (rng() % 3 == 0)
          reload_hotkeys((*e_));
        else
          reload_config(*e_);
      } catch (const std::exception&) {
        ++action_errors;  // the bank folder cannot be made while a file stands in its place
      }
      ++reloads;
    }
  });
  FaultInjector faults(*e_, *device_, server_.get());
  threads.emplace_back([&] {
    for (int k = 0; !stop.load(); ++k) {
      faults.inject(k);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      device_->set_faults({});
    }
  });
  // Watches the queue and drains the lines.
  threads.emplace_back([&] {
    while (!stop.load()) {
      {
        largest_queue = e_->output.playback_queue.access()->largest_size_after_mix();
      }
      lines.drain(*e_);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  faults.heal();
  device_->set_faults({});
  write_text(e_->config.cfg_path, kConfigs[0]);
  reload_config(*e_);

  // Overlapping captures and saves of the same slots, with nothing broken: each file must end
  // holding the clip its slot holds.
  std::vector<std::thread> savers;
  std::atomic<bool> stop_saving{false};
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      // Every thread on the same few slots at once, so that saves of one slot overlap.
      for (int k = 0; !stop_saving.load(); ++k) {
        const int s = (k / 8) % SLOT_COUNT;
        if (t % 2)
          capture_and_save((*e_), s);
        else
          (*e_).bank.save(s);
        ++actions;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop_saving = true;
  for (std::thread& t : savers) t.join();
  watchdog.disarm();
  lines.drain(*e_);

  // Still running: the callbacks keep storing and the mixer keeps mixing.
  StreamHandle capture = e_->capture.stream.load();
  ASSERT_TRUE(capture);
  EXPECT_TRUE(eventually([&] { return capture->active(); }, 2.0));
  if (supervised()) {
    StreamHandle passthrough = e_->output.passthrough.load();
    ASSERT_TRUE(passthrough);
    EXPECT_TRUE(eventually([&] { return passthrough->active(); }, 2.0));
    const std::int64_t before = e_->capture.ring.write_pos();
    EXPECT_TRUE(eventually([&] { return e_->capture.ring.write_pos() != before; }, 2.0))
        << "the capture stream opened again records";
  }
  {
    largest_queue = std::max(largest_queue.load(), e_->output.playback_queue.access()->largest_size_after_mix());
  }
  EXPECT_LE(largest_queue.load(), MixQueue::kMaxEntries);

  for (int s = 0; s < SLOT_COUNT; ++s) {
    const Clip clip = (*e_).bank.get(s);
    ASSERT_TRUE(clip) << "slot " << s << " was captured in the last phase";
    const fs::path p = (*e_).bank.path(s);
    ASSERT_TRUE(fs::is_regular_file(p)) << p;
    const Samples stored = decode_wav(read_file_bytes(p, kMaxSlotFileBytes));
    ASSERT_EQ(stored.size(), clip->size()) << p;
    for (std::size_t i = 0; i < stored.size(); ++i) ASSERT_EQ(stored[i], stored_sample((*clip)[i])) << p << " sample " << i;
  }
  // Every slot file any profile holds is whole, and no save left a temporary behind.
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(e_->config.appdir / "profiles")) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << entry.path();
    if (!entry.is_regular_file() || entry.path().extension() != ".wav") continue;
    ++files;
    EXPECT_NO_THROW(decode_wav(read_file_bytes(entry.path(), kMaxSlotFileBytes))) << entry.path();
  }

  // The faults did happen, and the engine reported each kind.
  EXPECT_GT(lines.count("[ERROR] Playback failed on device"), 0);
  EXPECT_GT(lines.count("[ERROR] Local play error"), 0);
  EXPECT_GT(lines.count("Save error"), 0);
  EXPECT_GT(lines.count("Config load error"), 0);
  if (supervised()) {
    // Each loss of a device is followed by its return; streams that ended by themselves are
    // opened again without the host.
    for (const char* who : {"Microphone", "Virtual microphone", "Headset"}) {
      EXPECT_GT(lines.count(std::string("[WARN] ") + who + " lost"), 0) << who;
      EXPECT_EQ(lines.count(std::string("[WARN] ") + who + " lost"), lines.count(std::string("[OK] ") + who + " back"))
          << who;
    }
    EXPECT_GT(lines.count("[OK] Microphone back - stream restarted"), 0);
    EXPECT_GT(lines.count("[OK] Virtual microphone back - stream restarted"), 0);
    EXPECT_GT(lines.count("[OK] Microphone stream stopped by itself - restarted") +
                  lines.count("[OK] Virtual microphone stream stopped by itself - restarted"),
              0);
    EXPECT_EQ(lines.count("[ERROR] Capture stream stopped unexpectedly"), 0);
  } else {
    EXPECT_GT(lines.count("[AUTO-RECOVERY] Failed to restart stream"), 0);
    EXPECT_GT(lines.count("[ERROR] Capture stream stopped unexpectedly"), 0);
    EXPECT_GT(lines.count("[ERROR] Passthrough stream stopped unexpectedly"), 0);
  }

  shutdown_engine((*e_));
  const std::vector<std::string> last = e_->reporter.take_all();
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(last[last.size() - 2], "[ENGINE] Shutting down...");
  EXPECT_EQ(last.back(), "[ENGINE] Shutdown complete");

  std::printf("[stress] %.0f s: %ld actions, %ld reloads, %ld refused by design, %d slot files checked, "
              "largest queue after a block %zu\n",
              seconds, actions.load(), reloads.load(), action_errors.load(), files, largest_queue.load());
  for (const auto& [start, count] : lines.all()) std::printf("[stress]   %6d x %s\n", count, start.c_str());
  RecordProperty("actions", static_cast<int>(actions.load()));
  EXPECT_GT(actions.load(), 1000);
}

INSTANTIATE_TEST_SUITE_P(Devices, Stress, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Supervised" : "Double"; });

}  // namespace
}  // namespace wendrel::testing
