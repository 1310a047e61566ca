#include "device/audio_device_portaudio.h"

#include <portaudio.h>

#ifdef _WIN32
#include <pa_win_wasapi.h>
#else
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wendrel {
namespace {

// PortAudio's initialisation and its open, start, stop, abort and close calls are not
// thread-safe, and PortAudio is one library per process whatever the number of devices objects.
// Held only for the duration of one such call sequence, never while waiting for a play to end,
// and never taken by a callback.
std::mutex g_pa_mutex;

std::string error_text(PaError err) { return Pa_GetErrorText(err); }

std::string device_label(DeviceIndex device) {
  return device ? "device " + std::to_string(*device) : "the default device";
}

#ifndef _WIN32
// Opening PCMs that have no card behind them (the stock alsa.conf defines many) makes ALSA
// report each failure on stderr; the engine reports its own failures instead.
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

// libjack writes straight to stderr while PortAudio (and ALSA's jack PCM) probe for a JACK
// server that usually does not run, and PortAudio's ALSA code prints a trace of every failed
// configuration step. Both happen only in Pa_Initialize and Pa_OpenStream, which therefore run
// with stderr on /dev/null; the failure itself comes back as a DeviceError.
class StderrSilenced {
 public:
  StderrSilenced() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
    if (null_fd >= 0) ::close(null_fd);
  }
  ~StderrSilenced() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  StderrSilenced(const StderrSilenced&) = delete;
  StderrSilenced& operator=(const StderrSilenced&) = delete;

 private:
  int saved_ = -1;
};
#endif

// One Pa_Initialize / Pa_Terminate pair. Every stream and play keeps the session alive, so
// PortAudio is never terminated under an open stream.
class PaSession {
 public:
  // Precondition: g_pa_mutex is held.
  PaSession() {
#ifndef _WIN32
    ::setenv("JACK_NO_START_SERVER", "1", 0);
    snd_lib_error_set_handler(&ignore_alsa_error);
    PaError err;
    {
      StderrSilenced quiet;
      err = Pa_Initialize();
    }
#else
    PaError err = Pa_Initialize();
#endif
    if (err != paNoError) throw DeviceError("cannot initialise PortAudio: " + error_text(err));
  }
  ~PaSession() {
    std::lock_guard lock(g_pa_mutex);
    Pa_Terminate();
  }
  PaSession(const PaSession&) = delete;
  PaSession& operator=(const PaSession&) = delete;
};

// Precondition: g_pa_mutex is held (so that no two redirections of stderr overlap).
PaError open_quietly(PaStream** stream, const PaStreamParameters* in, const PaStreamParameters* out, double rate,
                     unsigned long frames, PaStreamCallback* callback, void* user) {
#ifndef _WIN32
  StderrSilenced quiet;
#endif
  return Pa_OpenStream(stream, in, out, rate, frames, paNoFlag, callback, user);
}

// Precondition: g_pa_mutex is held and a session exists: without one PortAudio counts no device,
// and every index would read as invalid.
PaDeviceIndex resolve_device(DeviceIndex device, bool input, const std::string& what) {
  if (!device) {
    const PaDeviceIndex d = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (d == paNoDevice)
      throw DeviceError("cannot " + what + " on the default device: there is no default " +
                        (input ? "input" : "output") + " device");
    return d;
  }
  if (*device < 0 || *device >= Pa_GetDeviceCount())
    throw DeviceError("cannot " + what + " on device " + std::to_string(*device) + ": " + error_text(paInvalidDevice));
  return *device;
}

// --- callback streams ---------------------------------------------------------------------------

struct CallbackContext {
  virtual ~CallbackContext() = default;
};

struct InputContext : CallbackContext {
  InputCallback callback;
  int channels = 1;
  std::vector<float> silence;  // handed over when PortAudio delivers no input buffer
};

struct OutputContext : CallbackContext {
  OutputCallback callback;
  int channels = 1;
  std::vector<float> mono;  // the callback fills one channel; spread over the others afterwards
};

struct DuplexContext : CallbackContext {
  DuplexCallback callback;
  int in_channels = 1;
  int out_channels = 1;
  std::vector<float> silence;
  std::vector<float> mono;  // the callback fills one channel; spread over the others afterwards
};

// The trampolines run on PortAudio's real-time thread: no allocation, no lock, no printing. The
// engine's callbacks are noexcept, so nothing can cross into PortAudio.
int input_trampoline(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                     PaStreamCallbackFlags status, void* user) noexcept WENDREL_NONBLOCKING {
  auto& ctx = *static_cast<InputContext*>(user);
  const float* samples = static_cast<const float*>(input);
  if (!samples) {
    if (frames * static_cast<unsigned long>(ctx.channels) > ctx.silence.size()) return paContinue;
    samples = ctx.silence.data();
  }
  // Host APIs that cannot date their buffers leave the capture time at 0.
  const double age = time && time->inputBufferAdcTime > 0 ? time->currentTime - time->inputBufferAdcTime : 0.0;
  ctx.callback(InputBlock{samples, ctx.channels, frames, status, age});
  return paContinue;
}

int output_trampoline(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags status, void* user) noexcept WENDREL_NONBLOCKING {
  auto& ctx = *static_cast<OutputContext*>(user);
  float* out = static_cast<float*>(output);
  const bool spread = ctx.channels != 1;
  if (spread && frames > ctx.mono.size()) {
    std::fill_n(out, frames * static_cast<std::size_t>(ctx.channels), 0.0f);
    return paContinue;
  }
  ctx.callback(OutputBlock{spread ? ctx.mono.data() : out, frames, status});
  if (spread) {
    for (unsigned long f = 0; f < frames; ++f)
      for (int c = 0; c < ctx.channels; ++c) out[f * ctx.channels + c] = ctx.mono[f];
  }
  return paContinue;
}

int duplex_trampoline(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags status, void* user) noexcept WENDREL_NONBLOCKING {
  auto& ctx = *static_cast<DuplexContext*>(user);
  float* out = static_cast<float*>(output);
  const std::size_t out_samples = frames * static_cast<std::size_t>(ctx.out_channels);
  const float* in = static_cast<const float*>(input);
  if (!in) {
    if (frames * static_cast<unsigned long>(ctx.in_channels) > ctx.silence.size()) {
      std::fill_n(out, out_samples, 0.0f);
      return paContinue;
    }
    in = ctx.silence.data();
  }
  const bool spread = ctx.out_channels != 1;
  if (spread && frames > ctx.mono.size()) {
    std::fill_n(out, out_samples, 0.0f);
    return paContinue;
  }
  float* target = spread ? ctx.mono.data() : out;
  ctx.callback(DuplexBlock{in, ctx.in_channels, target, frames, status});
  if (spread) {
    for (unsigned long f = 0; f < frames; ++f)
      for (int c = 0; c < ctx.out_channels; ++c) out[f * ctx.out_channels + c] = ctx.mono[f];
  }
  return paContinue;
}

class PaCallbackStream : public AudioStream {
 public:
  PaCallbackStream(std::unique_ptr<CallbackContext> context, std::string what)
      : context_(std::move(context)), what_(std::move(what)) {}

  // The context must outlive the PortAudio stream, so the stream is closed before members go.
  ~PaCallbackStream() override {
    try {
      close();
    } catch (...) {
    }
  }

  // Precondition: g_pa_mutex is held.
  void open(std::shared_ptr<PaSession> session, const PaStreamParameters* in, const PaStreamParameters* out,
            double rate, unsigned long frames, PaStreamCallback* trampoline) {
    session_ = std::move(session);
    const PaError err = open_quietly(&stream_, in, out, rate, frames, trampoline, context_.get());
    if (err != paNoError) {
      stream_ = nullptr;
      throw DeviceError("cannot open " + what_ + ": " + error_text(err));
    }
  }

  void start() override {
    std::lock_guard lock(g_pa_mutex);
    PaStream* s = open_stream("start");
    if (Pa_IsStreamStopped(s) == 0) return;
    check(Pa_StartStream(s), "start");
    started_ = true;
  }

  void stop() override {
    std::lock_guard lock(g_pa_mutex);
    PaStream* s = open_stream("stop");
    started_ = false;
    if (Pa_IsStreamStopped(s) == 1) return;
    check(Pa_StopStream(s), "stop");
  }

  void close() override {
    std::lock_guard lock(g_pa_mutex);
    if (!stream_) return;
    started_ = false;
    PaStream* s = std::exchange(stream_, nullptr);
    check(Pa_CloseStream(s), "close");
  }

  bool active() const override {
    std::lock_guard lock(g_pa_mutex);
    return stream_ && Pa_IsStreamActive(stream_) == 1;
  }

  // PortAudio ends a stream whose host API fails (an ALSA poll error, say) by ending its callback
  // thread; the stream then reads inactive although nobody stopped it.
  bool failed() const override {
    std::lock_guard lock(g_pa_mutex);
    return stream_ && started_ && Pa_IsStreamActive(stream_) != 1;
  }

 private:
  PaStream* open_stream(const char* action) const {
    if (!stream_) throw DeviceError(std::string("cannot ") + action + " " + what_ + ": the stream is closed");
    return stream_;
  }

  void check(PaError err, const char* action) const {
    if (err < 0) throw DeviceError(std::string("cannot ") + action + " " + what_ + ": " + error_text(err));
  }

  std::shared_ptr<PaSession> session_;
  std::unique_ptr<CallbackContext> context_;
  std::string what_;
  PaStream* stream_ = nullptr;  // guarded by g_pa_mutex; null once closed
  bool started_ = false;        // guarded by g_pa_mutex: started and not stopped since
};

// --- plays ----------------------------------------------------------------------------------------

// One clip played from memory on one output device.
struct Play {
  explicit Play(Clip c) : clip(std::move(c)) {}

  Clip clip;
  int channels = 1;
  std::size_t position = 0;  // touched by the callback only
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> finished{false};  // set when PortAudio reports the stream inactive
  PaStream* stream = nullptr;         // guarded by g_pa_mutex; null once closed

  std::mutex wait_mutex;  // only for waking the waiter at a stop
  std::condition_variable wake;

  bool sounding() const { return !finished.load(std::memory_order_acquire) && !stop_requested.load(); }
};

int play_trampoline(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* user) noexcept WENDREL_NONBLOCKING {
  auto& play = *static_cast<Play*>(user);
  float* out = static_cast<float*>(output);
  const std::size_t channels = static_cast<std::size_t>(play.channels);
  if (play.stop_requested.load(std::memory_order_relaxed)) {
    std::fill_n(out, frames * channels, 0.0f);
    return paAbort;
  }
  const Samples& samples = *play.clip;
  const std::size_t n = std::min<std::size_t>(frames, samples.size() - play.position);
  for (std::size_t f = 0; f < n; ++f)
    for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = samples[play.position + f];
  std::fill(out + n * channels, out + frames * channels, 0.0f);
  play.position += n;
  return play.position >= samples.size() ? paComplete : paContinue;
}

// Runs when the stream has become inactive: after the last buffer has played out, or after an
// abort. A flag that the waiter polls keeps this free of locks and system calls.
void play_finished(void* user) noexcept WENDREL_NONBLOCKING {
  static_cast<Play*>(user)->finished.store(true, std::memory_order_release);
}

// How often a waiting play looks for its natural end; a stop wakes it at once.
constexpr auto kPlayPoll = std::chrono::milliseconds(5);

// What "low" latency means for the passthrough. Through ALSA (on Linux, usually its PulseAudio
// plugin) a duplex stream at the device's few-millisecond default runs into xruns that end
// PortAudio's callback thread for good, so there it is at least 20 ms.
constexpr double kAlsaLowLatency = 0.020;
// An output stream fed from the passthrough's ring: the ring already absorbs the devices' bursts,
// and every millisecond of this buffer is heard as delay, so half the duplex floor. An xrun here
// only restarts the playback side.
constexpr double kAlsaRingOutputLatency = 0.010;

double low_latency(PaDeviceIndex device, bool input, double alsa_floor = kAlsaLowLatency) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  double latency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
  const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
  if (api && api->type == paALSA) latency = std::max(latency, alsa_floor);
  return latency;
}

// The device's state, shared with the threads that wait for non-blocking plays.
class PortAudioCore {
 public:
  // Precondition: g_pa_mutex is held.
  std::shared_ptr<PaSession> session() {
    if (!session_) session_ = std::make_shared<PaSession>();
    return session_;
  }

  StreamHandle open_input(const InputStreamParams& params, InputCallback callback) {
    const std::string what = "open input stream";
    auto context = std::make_unique<InputContext>();
    context->callback = std::move(callback);
    context->channels = params.channels;
    context->silence.assign(params.frames_per_block * static_cast<std::size_t>(std::max(params.channels, 0)), 0.0f);
    // Made before the lock is taken: on an error it is destroyed after the lock is released.
    auto stream =
        std::make_shared<PaCallbackStream>(std::move(context), "input stream on " + device_label(params.device));
    std::lock_guard lock(g_pa_mutex);
    std::shared_ptr<PaSession> live = session();
    const PaDeviceIndex device = resolve_device(params.device, true, what);
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = params.channels;
    in.sampleFormat = paFloat32;
    // The capture stream must not overflow while the machine is busy; a few blocks of
    // latency cost nothing to a ring of past audio. A live path asks for low latency.
    in.suggestedLatency =
        params.low_latency ? low_latency(device, true) : Pa_GetDeviceInfo(device)->defaultHighInputLatency;
    stream->open(std::move(live), &in, nullptr, params.sample_rate, params.frames_per_block, &input_trampoline);
    return stream;
  }

  StreamHandle open_duplex(const DuplexStreamParams& params, DuplexCallback callback) {
    const std::string what = "open duplex stream";
    auto context = std::make_unique<DuplexContext>();
    context->callback = std::move(callback);
    context->in_channels = params.input_channels;
    context->out_channels = params.output_channels;
    context->silence.assign(params.frames_per_block * static_cast<std::size_t>(std::max(params.input_channels, 0)),
                            0.0f);
    if (params.output_channels != 1) context->mono.assign(params.frames_per_block, 0.0f);

#ifndef _WIN32
    if (params.output_settings) throw DeviceError(kNoWasapi);
#endif

    auto stream = std::make_shared<PaCallbackStream>(
        std::move(context),
        "duplex stream from " + device_label(params.input_device) + " to " + device_label(params.output_device));
    std::lock_guard lock(g_pa_mutex);
    std::shared_ptr<PaSession> live = session();
    PaStreamParameters in{};
    in.device = resolve_device(params.input_device, true, what);
    in.channelCount = params.input_channels;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = low_latency(in.device, true);
    PaStreamParameters out{};
    out.device = resolve_device(params.output_device, false, what);
    out.channelCount = params.output_channels;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = low_latency(out.device, false);
#ifdef _WIN32
    PaWasapiStreamInfo wasapi{};
    if (params.output_settings && params.output_settings->exclusive) {
      wasapi.size = sizeof(wasapi);
      wasapi.hostApiType = paWASAPI;
      wasapi.version = 1;
      wasapi.flags = paWinWasapiExclusive;
      out.hostApiSpecificStreamInfo = &wasapi;
    }
#endif
    stream->open(std::move(live), &in, &out, params.sample_rate, params.frames_per_block, &duplex_trampoline);
    return stream;
  }

  StreamHandle open_output(const OutputStreamParams& params, OutputCallback callback) {
    const std::string what = "open output stream";
    auto context = std::make_unique<OutputContext>();
    context->callback = std::move(callback);
    context->channels = params.channels;
    if (params.channels != 1) context->mono.assign(params.frames_per_block, 0.0f);
#ifndef _WIN32
    if (params.settings) throw DeviceError(kNoWasapi);
#endif
    auto stream =
        std::make_shared<PaCallbackStream>(std::move(context), "output stream on " + device_label(params.device));
    std::lock_guard lock(g_pa_mutex);
    std::shared_ptr<PaSession> live = session();
    PaStreamParameters out{};
    out.device = resolve_device(params.device, false, what);
    out.channelCount = params.channels;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = low_latency(out.device, false, kAlsaRingOutputLatency);
#ifdef _WIN32
    PaWasapiStreamInfo wasapi{};
    if (params.settings && params.settings->exclusive) {
      wasapi.size = sizeof(wasapi);
      wasapi.hostApiType = paWASAPI;
      wasapi.version = 1;
      wasapi.flags = paWinWasapiExclusive;
      out.hostApiSpecificStreamInfo = &wasapi;
    }
#endif
    stream->open(std::move(live), nullptr, &out, params.sample_rate, params.frames_per_block, &output_trampoline);
    return stream;
  }

  // Opens and starts the play; it is registered before it starts, so that a stop_all() that
  // comes after this returns always finds it.
  void start_play(const std::shared_ptr<Play>& play, int sample_rate, DeviceIndex device) {
    std::lock_guard lock(g_pa_mutex);
    session();
    const std::string what = "play";
    const PaDeviceIndex index = resolve_device(device, false, what);
    const std::string where = "cannot play on " + device_label(device) + ": ";
    if (sample_rate <= 0) throw DeviceError(where + error_text(paInvalidSampleRate));
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    PaStreamParameters out{};
    out.device = index;
    out.channelCount = 1;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = info->defaultHighOutputLatency;
    PaError err = open_quietly(&play->stream, nullptr, &out, sample_rate, paFramesPerBufferUnspecified,
                               &play_trampoline, play.get());
    // Some hardware devices take no mono stream; the clip then goes to both channels.
    if (err == paInvalidChannelCount && info->maxOutputChannels >= 2) {
      out.channelCount = play->channels = 2;
      err = open_quietly(&play->stream, nullptr, &out, sample_rate, paFramesPerBufferUnspecified, &play_trampoline,
                         play.get());
    }
    if (err != paNoError) {
      play->stream = nullptr;
      throw DeviceError(where + error_text(err));
    }
    Pa_SetStreamFinishedCallback(play->stream, &play_finished);
    {
      std::lock_guard plays_lock(plays_mutex_);
      plays_.push_back(play);
      latest_ = play;
    }
    err = Pa_StartStream(play->stream);
    if (err != paNoError) {
      Pa_CloseStream(std::exchange(play->stream, nullptr));
      play->finished.store(true);  // it never sounded, so play_active() must not report it
      forget(play);
      throw DeviceError(where + error_text(err));
    }
  }

  // Waits until the play has played out or was stopped, then releases its stream.
  void finish_play(const std::shared_ptr<Play>& play) {
    {
      std::unique_lock lock(play->wait_mutex);
      while (play->sounding()) play->wake.wait_for(lock, kPlayPoll);
    }
    {
      std::lock_guard lock(g_pa_mutex);
      if (play->stream) Pa_CloseStream(std::exchange(play->stream, nullptr));
    }
    forget(play);
  }

  bool play_active() {
    std::lock_guard lock(plays_mutex_);
    return latest_ && latest_->sounding();
  }

  void stop_all() {
    std::vector<std::shared_ptr<Play>> plays;
    {
      std::lock_guard lock(plays_mutex_);
      plays = plays_;
    }
    if (plays.empty()) return;
    for (auto& play : plays) {
      std::lock_guard lock(play->wait_mutex);
      play->stop_requested.store(true);
      play->wake.notify_all();
    }
    // The flag silences the next block; aborting drops what is already buffered, so the sound
    // ends now rather than after the output latency. A play whose waiter closed it meanwhile
    // has no stream left to abort.
    std::lock_guard lock(g_pa_mutex);
    for (auto& play : plays)
      if (play->stream) Pa_AbortStream(play->stream);
  }

  std::vector<DeviceInfo> list_devices() {
    std::lock_guard lock(g_pa_mutex);
    session();
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) throw DeviceError("cannot list the devices: " + error_text(count));
    const PaDeviceIndex default_in = Pa_GetDefaultInputDevice();
    const PaDeviceIndex default_out = Pa_GetDefaultOutputDevice();
    std::vector<DeviceInfo> out;
    out.reserve(static_cast<std::size_t>(count));
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
      if (!d) continue;
      const PaHostApiInfo* api = Pa_GetHostApiInfo(d->hostApi);
      out.push_back({i, d->name ? d->name : "", api && api->name ? api->name : "", d->maxInputChannels,
                     d->maxOutputChannels, d->defaultSampleRate, i == default_in, i == default_out});
    }
    return out;
  }

  static constexpr const char* kNoWasapi = "WASAPI exclusive mode is not available on this platform";

 private:
  void forget(const std::shared_ptr<Play>& play) {
    std::lock_guard lock(plays_mutex_);
    std::erase(plays_, play);
  }

  std::shared_ptr<PaSession> session_;  // guarded by g_pa_mutex
  std::mutex plays_mutex_;              // never taken before g_pa_mutex
  std::vector<std::shared_ptr<Play>> plays_;  // started and not yet released
  std::shared_ptr<Play> latest_;
};

class PortAudioDevice : public AudioDevice {
 public:
  StreamHandle open_input(const InputStreamParams& params, InputCallback callback) override {
    return core_->open_input(params, std::move(callback));
  }

  ExclusiveModeSettings make_exclusive_settings() override {
#ifdef _WIN32
    return ExclusiveModeSettings{true};
#else
    throw DeviceError(PortAudioCore::kNoWasapi);
#endif
  }

  StreamHandle open_duplex(const DuplexStreamParams& params, DuplexCallback callback) override {
    return core_->open_duplex(params, std::move(callback));
  }

  StreamHandle open_output(const OutputStreamParams& params, OutputCallback callback) override {
    return core_->open_output(params, std::move(callback));
  }

  void play(const Clip& clip, int sample_rate, DeviceIndex device, bool blocking) override {
    if (is_none_or_empty(clip)) return;
    auto play = std::make_shared<Play>(clip);
    core_->start_play(play, sample_rate, device);
    if (blocking)
      core_->finish_play(play);
    else
      std::thread([core = core_, play] { core->finish_play(play); }).detach();
  }

  bool play_active() override { return core_->play_active(); }
  void stop_all() override { core_->stop_all(); }
  std::vector<DeviceInfo> list_devices() override { return core_->list_devices(); }

 private:
  std::shared_ptr<PortAudioCore> core_ = std::make_shared<PortAudioCore>();
};

}  // namespace

std::shared_ptr<AudioDevice> make_portaudio_device() { return std::make_shared<PortAudioDevice>(); }

}  // namespace wendrel
