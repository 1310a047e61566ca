/*
 * Implements the device double: each device and all its streams share one DoubleShared block,
 * guarded by its mutex, where opens, starts, stops and plays record what happened and where tests
 * inject faults and read records back. A stream is a shared handle also kept in the shared list;
 * when auto drive is on, starting it spawns a driver thread that synthesises a sine block by block
 * and calls the stream's callback at the block's real rate, under callback_mutex. A play computes
 * its end time from the clip's length and the time scale, then waits on the shared condition
 * variable, which stop_all can wake early. Where both are taken, control_mutex is locked before
 * shared->mutex.
 */
#include "device/double/audio_device_double.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "base/detached_thread.h"

namespace wendrel {

// One play's record plus the moment its wait ends; held both by the plays list and by the play's
// waiter.
struct PlayState {
  AudioDeviceDouble::PlayRecord record;
  std::chrono::steady_clock::time_point ends_at;
};

// State shared by the device and every stream it opened, all guarded by mutex; cv is notified
// whenever a play finishes or stop_all marks plays finished.
struct DoubleShared {
  std::mutex mutex;
  std::condition_variable cv;
  AudioDeviceDouble::Faults faults;
  double time_scale = 1.0;
  bool one_cycle_duplex = false;
  bool auto_drive = false;
  double drive_frequency = 440.0;
  float drive_amplitude = 0.25f;
  std::vector<std::shared_ptr<AudioDeviceDouble::Stream>> streams;
  std::vector<std::shared_ptr<PlayState>> plays;
  int stop_all_count = 0;
};

// Derives from enable_shared_from_this so the driver thread can hold its own reference to the
// stream.
struct AudioDeviceDouble::Stream : AudioStream, std::enable_shared_from_this<AudioDeviceDouble::Stream> {
  std::shared_ptr<DoubleShared> shared;
  StreamRecord rec;  // guarded by shared->mutex
  std::mutex callback_mutex;  // one callback at a time, as the real layer guarantees
  // Serialises start, stop and close, so that the driver thread is spawned and joined by one
  // caller at a time (a stop racing a start would otherwise leave a joinable thread behind).
  std::mutex control_mutex;
  std::thread driver;  // guarded by control_mutex
  // A driver loop runs while the generation it was started with is current, so a loop that
  // was detached (see stop_driver) ends even when the stream is started again at once.
  std::atomic<std::uint64_t> drive_generation{0};

  // If the driver loop's own reference is the last one, this runs on the driver thread, and
  // stop_driver then detaches rather than joining itself.
  ~Stream() override {
    std::lock_guard control(control_mutex);
    stop_driver();
  }

  // Faults and the closed state are checked before anything changes, so a failed start leaves the
  // record as it was; a start after fail_stream clears failed.
  void start() override {
    std::lock_guard control(control_mutex);
    bool drive = false;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->faults.start) throw DeviceError(*shared->faults.start);
      if (rec.state == StreamState::kClosed) throw DeviceError("the stream is closed");
      rec.state = StreamState::kRunning;
      rec.failed = false;
      ++rec.start_count;
      drive = shared->auto_drive;
    }
    // A second start while a driver runs keeps that driver and its generation; with auto drive off
    // no thread is ever made.
    if (!drive || driver.joinable()) return;
    // Bumping the generation ends any loop detached earlier, which would otherwise still match and
    // keep calling back.
    const std::uint64_t generation = ++drive_generation;
    // The loop keeps its stream alive: a detached loop may outlive every other handle.
    driver = std::thread([self = shared_from_this(), generation] { self->drive_loop(generation); });
  }

  // An injected stop fault throws before the state changes or the driver is stopped, so the stream
  // keeps running.
  void stop() override {
    std::lock_guard control(control_mutex);
    {
      std::lock_guard lock(shared->mutex);
      if (shared->faults.stop) throw DeviceError(*shared->faults.stop);
      if (rec.state == StreamState::kClosed) throw DeviceError("the stream is closed");
      rec.state = StreamState::kStopped;
      rec.failed = false;
      ++rec.stop_count;
    }
    stop_driver();
  }

  // Close checks no fault and can follow any state; afterwards start and stop throw.
  void close() override {
    std::lock_guard control(control_mutex);
    stop_driver();
    std::lock_guard lock(shared->mutex);
    rec.state = StreamState::kClosed;
  }

  bool active() const override {
    std::lock_guard lock(shared->mutex);
    return rec.state == StreamState::kRunning;
  }

  bool failed() const override {
    std::lock_guard lock(shared->mutex);
    return rec.failed;
  }

  // Only a running stream fails; unlike stop, stop_count is left alone and failed stays true until
  // the next start.
  void fail() {
    std::lock_guard control(control_mutex);
    {
      std::lock_guard lock(shared->mutex);
      if (rec.state != StreamState::kRunning) return;
      rec.state = StreamState::kStopped;
      rec.failed = true;
    }
    stop_driver();
  }

  // Precondition: control_mutex is held.
  void stop_driver() {
    // Incremented before the joinable check so a detached loop also sees its generation retired.
    ++drive_generation;
    if (!driver.joinable()) return;
    // A callback that stops its own stream cannot wait for itself; its loop ends on its own.
    if (driver.get_id() == std::this_thread::get_id())
      driver.detach();
    else
      driver.join();
  }

  // The loop checks its generation once per block, so a stop waits for at most one callback and
  // one period. The record's parameters are read here without shared->mutex; they were set when
  // the stream was opened.
  void drive_loop(std::uint64_t generation) {
    const bool duplex = rec.duplex;
    const bool output = rec.output;
    const int rate = duplex   ? rec.duplex_params.sample_rate
                     : output ? rec.output_params.sample_rate
                              : rec.input_params.sample_rate;
    const unsigned long asked = duplex   ? rec.duplex_params.frames_per_block
                                : output ? rec.output_params.frames_per_block
                                         : rec.input_params.frames_per_block;
    // A request for the device's own period gets kDoublePeriod frames; at 48000 Hz, 256 frames
    // make a period of about 5.3 ms.
    const unsigned long frames = asked == kDevicePeriod ? kDoublePeriod : asked;
    // Output-only streams fill a one-channel input buffer that no callback receives.
    const int channels = duplex ? rec.duplex_params.input_channels : output ? 1 : rec.input_params.channels;
    double frequency;
    float amplitude;
    {
      std::lock_guard lock(shared->mutex);
      frequency = shared->drive_frequency;
      amplitude = shared->drive_amplitude;
    }
    std::vector<float> in(frames * static_cast<unsigned long>(channels));
    std::vector<float> out(frames);
    const auto period = std::chrono::duration<double>(static_cast<double>(frames) / rate);
    auto next = std::chrono::steady_clock::now();
    std::uint64_t t = 0;
    while (drive_generation == generation) {
      for (unsigned long f = 0; f < frames; ++f, ++t) {
        // t counts frames across blocks, so the sine's phase runs on without a jump at block
        // edges.
        const float v = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * t / rate));
        for (int c = 0; c < channels; ++c) in[f * channels + c] = v;
      }
      {
        std::lock_guard lock(callback_mutex);
        if (duplex)
          rec.duplex_callback({in.data(), channels, out.data(), frames, 0});
        else if (output)
          rec.output_callback({out.data(), frames, 0});
        else
          rec.input_callback({in.data(), channels, frames, 0});
      }
      // The next wake time advances from the last target rather than from now, so time spent in
      // callbacks does not slow the average rate.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  }
};

AudioDeviceDouble::AudioDeviceDouble() : shared_(std::make_shared<DoubleShared>()) {}
// The list is swapped out under the shared mutex and the drivers stopped after releasing it,
// keeping control_mutex ahead of shared->mutex.
AudioDeviceDouble::~AudioDeviceDouble() {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(shared_->mutex);
    // Streams point back at the shared part; dropping the list lets both go once the last
    // handle a caller still holds is gone.
    streams.swap(shared_->streams);
  }
  for (auto& s : streams) {
    std::lock_guard control(s->control_mutex);
    s->stop_driver();
  }
}

// Each open checks its fault under the lock, records the parameters and callback, and lists the
// stream for streams(); new streams start as kStopped.
StreamHandle AudioDeviceDouble::open_input(const InputStreamParams& params, InputCallback callback) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->faults.open_input) throw DeviceError(*shared_->faults.open_input);
  auto s = std::make_shared<Stream>();
  s->shared = shared_;
  s->rec.input_params = params;
  s->rec.input_callback = std::move(callback);
  shared_->streams.push_back(s);
  return s;
}

ExclusiveModeSettings AudioDeviceDouble::make_exclusive_settings() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->faults.exclusive_settings) throw DeviceError(*shared_->faults.exclusive_settings);
  return ExclusiveModeSettings{true};
}

StreamHandle AudioDeviceDouble::open_duplex(const DuplexStreamParams& params, DuplexCallback callback) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->faults.open_duplex) throw DeviceError(*shared_->faults.open_duplex);
  // The exclusive fault applies only to opens that carry output settings; open_output at 405 does
  // the same with its settings.
  if (params.output_settings && shared_->faults.open_duplex_exclusive)
    throw DeviceError(*shared_->faults.open_duplex_exclusive);
  auto s = std::make_shared<Stream>();
  s->shared = shared_;
  s->rec.duplex = true;
  s->rec.duplex_params = params;
  s->rec.duplex_callback = std::move(callback);
  shared_->streams.push_back(s);
  return s;
}

StreamHandle AudioDeviceDouble::open_output(const OutputStreamParams& params, OutputCallback callback) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->faults.open_output) throw DeviceError(*shared_->faults.open_output);
  if (params.settings && shared_->faults.open_output_exclusive)
    throw DeviceError(*shared_->faults.open_output_exclusive);
  auto s = std::make_shared<Stream>();
  s->shared = shared_;
  s->rec.output = true;
  s->rec.output_params = params;
  s->rec.output_callback = std::move(callback);
  shared_->streams.push_back(s);
  return s;
}

// Example: 48000 frames at 24000 Hz with scale 1.0 wait 2 s; a null clip, a rate of 0 or a scale
// of 0 end at once.
void AudioDeviceDouble::play(const Clip& clip, int sample_rate, DeviceIndex device, bool blocking) {
  auto state = std::make_shared<PlayState>();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->faults.play) throw DeviceError(*shared_->faults.play);
    if (device && shared_->faults.play_failing_device == device)
      throw DeviceError("device " + std::to_string(*device) + " unavailable");
    const double frames = clip ? static_cast<double>(clip->size()) : 0.0;
    const double seconds = sample_rate > 0 ? frames / sample_rate * shared_->time_scale : 0.0;
    // Fields in order: clip, rate, device, blocking, then stopped and finished both false.
    state->record = {clip, sample_rate, device, blocking, false, false};
    state->ends_at = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    shared_->plays.push_back(state);
  }
  // The waiter holds the shared block, so a detached wait outlives the device. It marks the play
  // finished whether its time ran out or stop_all ended it, and notifies for wait_plays_finished.
  auto wait_out = [shared = shared_, state] {
    std::unique_lock lock(shared->mutex);
    shared->cv.wait_until(lock, state->ends_at, [&] { return state->record.finished; });
    state->record.finished = true;
    shared->cv.notify_all();
  };
  if (blocking)
    wait_out();
  else
    start_detached(wait_out);
}

// Only the most recent play counts; an older one still waiting does not make this true.
bool AudioDeviceDouble::play_active() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->plays.empty()) return false;
  const auto& latest = shared_->plays.back();
  return !latest->record.finished && std::chrono::steady_clock::now() < latest->ends_at;
}

// Plays already finished keep stopped false; each unfinished one is marked both finished and
// stopped, and its waiter wakes through cv.
void AudioDeviceDouble::stop_all() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->stop_all_count;
  for (auto& p : shared_->plays) {
    if (!p->record.finished) {
      p->record.finished = true;
      p->record.stopped = true;
    }
  }
  shared_->cv.notify_all();
}

// A fixed list, returned without taking the lock or checking any fault.
std::vector<DeviceInfo> AudioDeviceDouble::list_devices() {
  return {
      {0, "double microphone", "double", 2, 0, 48000.0, true, false},
      {1, "double virtual microphone", "double", 0, 2, 48000.0, false, true},
      {2, "double headset", "double", 0, 2, 48000.0, false, false},
  };
}

void AudioDeviceDouble::set_faults(Faults f) {
  std::lock_guard lock(shared_->mutex);
  shared_->faults = std::move(f);
}

AudioDeviceDouble::Faults AudioDeviceDouble::faults() {
  std::lock_guard lock(shared_->mutex);
  return shared_->faults;
}

void AudioDeviceDouble::set_duplex_in_one_cycle(bool on) {
  std::lock_guard lock(shared_->mutex);
  shared_->one_cycle_duplex = on;
}

bool AudioDeviceDouble::duplex_in_one_cycle(DeviceIndex, DeviceIndex) {
  std::lock_guard lock(shared_->mutex);
  return shared_->one_cycle_duplex;
}

void AudioDeviceDouble::set_play_time_scale(double scale) {
  std::lock_guard lock(shared_->mutex);
  shared_->time_scale = scale;
}

void AudioDeviceDouble::set_auto_drive(bool on, double frequency_hz, float amplitude) {
  std::lock_guard lock(shared_->mutex);
  shared_->auto_drive = on;
  shared_->drive_frequency = frequency_hz;
  shared_->drive_amplitude = amplitude;
}

namespace {

// Throws std::invalid_argument for a null handle or one from another layer, since the dynamic_cast
// yields null for both.
AudioDeviceDouble::Stream& double_stream(const StreamHandle& stream) {
  auto* s = dynamic_cast<AudioDeviceDouble::Stream*>(stream.get());
  if (!s) throw std::invalid_argument("not a stream of the device double");
  return *s;
}

}  // namespace

void AudioDeviceDouble::fail_stream(const StreamHandle& stream) { double_stream(stream).fail(); }

// Calls back regardless of the stream's state, holding only callback_mutex, which keeps it from
// overlapping a driver thread's callback.
void AudioDeviceDouble::drive_input(const StreamHandle& stream, const float* samples, int channels,
                                    unsigned long frames, unsigned long status, double age) {
  auto* s = &double_stream(stream);
  std::lock_guard lock(s->callback_mutex);
  s->rec.input_callback({samples, channels, frames, status, age});
}

void AudioDeviceDouble::drive_output(const StreamHandle& stream, float* output, unsigned long frames,
                                     unsigned long status) {
  auto* s = &double_stream(stream);
  std::lock_guard lock(s->callback_mutex);
  s->rec.output_callback({output, frames, status});
}

void AudioDeviceDouble::drive_duplex(const StreamHandle& stream, const float* input, int in_channels, float* output,
                                     unsigned long frames, unsigned long status) {
  auto* s = &double_stream(stream);
  std::lock_guard lock(s->callback_mutex);
  s->rec.duplex_callback({input, in_channels, output, frames, status});
}

// Returns a copy taken under the shared mutex, so later changes do not show in it.
AudioDeviceDouble::StreamRecord AudioDeviceDouble::record(const StreamHandle& stream) {
  std::lock_guard lock(shared_->mutex);
  return double_stream(stream).rec;
}

std::vector<StreamHandle> AudioDeviceDouble::streams() {
  std::lock_guard lock(shared_->mutex);
  return {shared_->streams.begin(), shared_->streams.end()};
}

std::vector<AudioDeviceDouble::PlayRecord> AudioDeviceDouble::plays() {
  std::lock_guard lock(shared_->mutex);
  std::vector<PlayRecord> out;
  for (auto& p : shared_->plays) out.push_back(p->record);
  return out;
}

int AudioDeviceDouble::stop_all_count() {
  std::lock_guard lock(shared_->mutex);
  return shared_->stop_all_count;
}

// Covers every play; blocking plays are finished before play returns. False when some play is
// still unfinished at the timeout.
bool AudioDeviceDouble::wait_plays_finished(double timeout_seconds) {
  std::unique_lock lock(shared_->mutex);
  return shared_->cv.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] {
    for (auto& p : shared_->plays)
      if (!p->record.finished) return false;
    return true;
  });
}

// The backend form turns auto drive on with the default 440 Hz tone at 0.25 amplitude.
std::shared_ptr<AudioDevice> make_audio_device_double() {
  auto d = std::make_shared<AudioDeviceDouble>();
  d->set_auto_drive(true);
  return d;
}

}  // namespace wendrel
