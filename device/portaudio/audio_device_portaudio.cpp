#include "device/portaudio/audio_device_portaudio.h"

#include <portaudio.h>

#ifdef _WIN32
#include <pa_win_wasapi.h>
#else
#include <pa_linux_alsa.h>
#endif

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/detached_thread.h"
#include "device/portaudio/alsa_pcm.h"
#include "device/call_thread.h"
#include "device/device_directory.h"
#include "device/driver_messages.h"
#include "device/portaudio/driver_message_routes.h"
#include "device/sound_server.h"
#include "device/supervised_device.h"
#include "device/thread_priority.h"

namespace wendrel {
namespace {

// PortAudio is one library per process and none of its calls is thread-safe, so every call runs
// on one thread, whatever the number of device objects. On a device that went away some calls
// never return (PortAudio 19.6's ALSA start waits forever for a stream thread that died holding
// its lock, issue #535; stop, abort and close wait forever for a stream thread spinning in a failed
// xrun recovery, #1037): each runs with a deadline, and what it worked on is abandoned when it
// overruns (device/call_thread.h). Never destroyed: a thread left in a call may outlive any owner.
#ifdef _WIN32
// Asks WASAPI for exclusive mode when the settings say so, and a WASAPI stream's thread to join
// MMCSS's "Pro Audio" task: MMCSS is joined by the thread itself, and PortAudio's WASAPI thread
// does so before its first block, but in shared mode only for the lesser "Audio" task unless asked.
// `info` must outlive the open.
void ask_wasapi(const std::optional<ExclusiveModeSettings>& settings, bool wasapi, PaStreamParameters& p,
                PaWasapiStreamInfo& info) {
  const bool exclusive = settings && settings->exclusive;
  if (!exclusive && !wasapi) return;
  info.size = sizeof(info);
  info.hostApiType = paWASAPI;
  info.version = 1;
  info.flags = (exclusive ? paWinWasapiExclusive : 0) | paWinWasapiThreadPriority;
  info.threadPriority = eThreadPriorityProAudio;
  p.hostApiSpecificStreamInfo = &info;
}

constexpr const char* kWasapiProAudio = "MMCSS \"Pro Audio\", joined by PortAudio's WASAPI thread";
#endif

// The name libpulse gives its threaded main loop's thread.
constexpr const char* kPulsePluginThread = "threaded-ml";

std::vector<ThreadId> new_threads(const std::vector<ThreadId>& before, const std::vector<ThreadId>& after) {
  std::vector<ThreadId> out;
  for (ThreadId t : after)
    if (std::find(before.begin(), before.end(), t) == before.end()) out.push_back(t);
  return out;
}

CallThread& pa_calls() {
  static auto* const calls = new CallThread();
  return *calls;
}

// Pa_Initialize probes every ALSA and JACK device; the other calls answer at once when well.
constexpr CallThread::Seconds kInitDeadline{10.0};
constexpr CallThread::Seconds kOpenDeadline{5.0};
// PortAudio gives up on a stream thread that does not start within 1 s (when it can).
constexpr CallThread::Seconds kStreamDeadline{2.0};
// stop_all() asks and returns: the plays' own flags end their sound at the next block.
constexpr CallThread::Seconds kStopAllWait{0.1};
// A stream closed by its last owner: how long the owner waits for the close to end.
constexpr CallThread::Seconds kReleaseWait{0.3};

// How long a host's call waits for the sound server's answer before it goes on without it. Through
// ALSA's pulse plugin, PortAudio's calls would wait on a stopped server (not a gone one, which
// refuses at once) for seconds each: 10-25 s for a listing, 5 s for an open.
constexpr double kServerAnswer = 0.6;
// How long a refresh keeps its caller when there is a list taken before to give instead.
constexpr double kListWait = 0.85;

// "" while the sound server answers or there is none; else why the server's devices cannot be
// reached now. Stopped servers are told apart from busy ones by one round trip, which callers in
// a row share (SoundServer::ping).
std::string unanswered_server() {
  std::shared_ptr<SoundServer> server = sound_server();
  if (server && server->ping(kServerAnswer) == SoundServer::Answer::kSilent)
    return "the sound server does not answer";
  return "";
}

void require_answering_server(const std::string& what) {
  if (std::string why = unanswered_server(); !why.empty()) throw DeviceError("cannot " + what + ": " + why);
}

// What a call that overran worked on stays alive for good: the thread left in the call may still
// use it. Such a stream also holds its PortAudio session, so PortAudio is never terminated (which
// would close the stream, and hang too).
void keep_forever(std::shared_ptr<void> what) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(what));
}

std::string error_text(PaError err) { return Pa_GetErrorText(err); }

// One Pa_Initialize / Pa_Terminate pair. Every stream and play keeps the session alive, so
// PortAudio is never terminated under an open stream.
class PaSession {
 public:
  // On the PortAudio thread.
  PaSession() {
#ifndef _WIN32
    ::setenv("JACK_NO_START_SERVER", "1", 0);
#endif
    route_driver_messages();
    DriverMessageCapture driver;
    const PaError err = Pa_Initialize();
    if (err != paNoError) throw DeviceError("cannot initialise PortAudio: " + error_text(err) + driver.reason());
  }
  // On any thread: the last owner may be a stream released anywhere. Waits for the calls queued
  // before (the closes of the owner's streams) and the Pa_Terminate, within the deadline.
  ~PaSession() {
    try {
      pa_calls().post(kStreamDeadline, [] { Pa_Terminate(); }, kStreamDeadline);
    } catch (...) {
    }
  }
  PaSession(const PaSession&) = delete;
  PaSession& operator=(const PaSession&) = delete;
};

// --- the device list ------------------------------------------------------------------------------

// A device of the layer's list: one of PortAudio's, or a sink or source of the sound server that
// PortAudio's list (taken when it started) does not have, opened through its ALSA PCM by name.
struct DeviceEntry {
  DeviceInfo info;
  PaDeviceIndex pa = paNoDevice;  // paNoDevice: opened by `pcm`
  std::string pcm;
  std::string server_name;  // the server's name of a device opened by `pcm`
  ServerPlace input_place, output_place;
  double low_input = 0, low_output = 0, high_input = 0, high_output = 0;
};

// How to open one side of a stream. Holds the host-API data that the parameters point to, so it
// stays where it is made.
struct Target {
  Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  PaDeviceIndex device = paNoDevice;
  std::string pcm;
  double low = 0, high = 0;
  bool alsa = false;
  bool wasapi = false;
#ifndef _WIN32
  PaAlsaStreamInfo by_name{};
#endif

  PaStreamParameters parameters(int channels, double latency) {
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = channels;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = latency;
#ifndef _WIN32
    if (!pcm.empty()) {
      PaAlsa_InitializeStreamInfo(&by_name);
      by_name.deviceString = pcm.c_str();
      p.device = paUseHostApiSpecificDeviceSpecification;
      p.hostApiSpecificStreamInfo = &by_name;
    }
#endif
    return p;
  }
};

// What "low" latency means for the passthrough. Through ALSA (on Linux, usually its PulseAudio
// plugin) a duplex stream at the device's few-millisecond default runs into xruns that end
// PortAudio's callback thread for good, so there it is at least 20 ms.
constexpr double kAlsaLowLatency = 0.020;
// An output stream fed from the passthrough's ring: the ring already absorbs the devices' bursts,
// and every millisecond of this buffer is heard as delay, so half the duplex floor. An xrun here
// only restarts the playback side.
constexpr double kAlsaRingOutputLatency = 0.010;

double low_latency(const Target& t, double alsa_floor = kAlsaLowLatency) {
  return t.alsa ? std::max(t.low, alsa_floor) : t.low;
}

// Where an ALSA PCM of PortAudio's list that has no own definition plays: PortAudio's list names
// hardware devices "card: device (hw:0,0)", which no sound server keeps.
ServerPlace place_of(const PaDeviceInfo& info, bool alsa, bool input) {
  if (!alsa || !info.name) return {};
  return alsa_pcm_place(info.name, input);
}

// The longest period an input stream in the device's own periods is given silence for when its
// driver hands over no buffer; a longer one is skipped. 85 ms at 48 kHz.
constexpr std::size_t kMostDevicePeriod = 4096;
static_assert(kDevicePeriod == paFramesPerBufferUnspecified);

// --- callback streams ---------------------------------------------------------------------------

struct CallbackContext {
  virtual ~CallbackContext() = default;
  // Set when PortAudio reports the stream inactive: after a stop, or after its host API ended the
  // stream thread on an error (a device or server that went away).
  std::atomic<bool> ended{false};
  // The thread that runs the callbacks since the latest start; 0 until its first block.
  std::atomic<ThreadId> thread{0};
};

// PortAudio starts a new callback thread at every start and offers no hook that runs on it before
// the first block, and nothing else tells the thread's id; so the first block tells it, with one
// system call that never waits, and the priority is asked for on another thread.
void note_thread(CallbackContext& ctx) noexcept WENDREL_NONBLOCKING {
  if (ctx.thread.load(std::memory_order_relaxed) == 0) ctx.thread.store(current_thread_id(), std::memory_order_release);
}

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
  auto& ctx = *static_cast<InputContext*>(static_cast<CallbackContext*>(user));
  note_thread(ctx);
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
  auto& ctx = *static_cast<OutputContext*>(static_cast<CallbackContext*>(user));
  note_thread(ctx);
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
  auto& ctx = *static_cast<DuplexContext*>(static_cast<CallbackContext*>(user));
  note_thread(ctx);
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

// A flag that the owner polls keeps this free of locks and system calls.
void stream_finished(void* user) noexcept WENDREL_NONBLOCKING {
  static_cast<CallbackContext*>(user)->ended.store(true, std::memory_order_release);
}

// A callback stream's state. Its PortAudio handle is touched only on the PortAudio thread; the
// flags are read anywhere.
struct StreamCore {
  StreamCore(std::unique_ptr<CallbackContext> c, std::string w) : context(std::move(c)), what(std::move(w)) {}

  std::unique_ptr<CallbackContext> context;  // outlives the PortAudio stream
  std::string what;
  std::shared_ptr<PaSession> session;
  PaStream* stream = nullptr;  // null once closed
  std::atomic<bool> started{false};  // started and not stopped since
  std::atomic<bool> abandoned{false};
  // The threads a driver started for this stream at its open, which carry its audio to and from
  // the sound server (the ALSA pulse plugin's main loop); set before the first start.
  std::vector<ThreadId> driver_threads;
  std::string host_raised;  // how the host API raises the callback thread itself, if it does
  std::atomic<unsigned> starts{0};
  mutable std::mutex priority_mutex;
  StreamPriority priority;  // of the latest start

  // On the PortAudio thread.
  PaStream* open_stream(const char* action) const {
    if (abandoned.load()) throw DeviceError(std::string("cannot ") + action + " " + what + ": it was left behind");
    if (!stream) throw DeviceError(std::string("cannot ") + action + " " + what + ": the stream is closed");
    return stream;
  }

  void check(PaError err, const char* action, const DriverMessageCapture& driver) const {
    if (err < 0) throw DeviceError(std::string("cannot ") + action + " " + what + ": " + error_text(err) + driver.reason());
  }
};

// A call on a stream that overran leaves the stream behind for good.
std::function<void()> abandon_on_overrun(const std::shared_ptr<StreamCore>& core) {
  return [core] {
    core->abandoned.store(true);
    keep_forever(core);
  };
}

// How long a started stream's first block may take to come before its threads are left as they are.
constexpr auto kFirstBlockWait = std::chrono::seconds(2);
constexpr auto kFirstBlockPoll = std::chrono::milliseconds(2);

// On a thread of its own: waits for a started stream's first block to name its callback thread,
// then asks for real-time priority for that thread and the driver's threads that feed it. Gives
// up when `superseded` says the start is over (a stop, a later start). Unknown when no block came.
// `host_raised`, when set, says how the host API raised the callback thread itself (WASAPI's thread
// joins MMCSS), which the engine leaves as it is.
template <class Superseded>
StreamPriority raise_threads(const std::atomic<ThreadId>& first_block, const std::vector<ThreadId>& driver_threads,
                             const std::string& host_raised, Superseded superseded) {
  const auto until = std::chrono::steady_clock::now() + kFirstBlockWait;
  ThreadId callback = 0;
  while (!superseded() && std::chrono::steady_clock::now() < until) {
    callback = first_block.load(std::memory_order_acquire);
    if (callback) break;
    std::this_thread::sleep_for(kFirstBlockPoll);
  }
  StreamPriority got;
  if (!callback) return got;
  got.threads.push_back(callback);
  got.priority = host_raised.empty() ? raise_audio_thread(callback)
                                     : ThreadPriority{ThreadPriority::Kind::kRealtime, host_raised};
  for (ThreadId t : driver_threads) {
    got.priority = weaker_priority(got.priority, raise_audio_thread(t));
    got.threads.push_back(t);
  }
  return got;
}

void raise_stream_threads(const std::shared_ptr<StreamCore>& core, unsigned start) {
  auto superseded = [&] { return core->starts.load() != start || core->abandoned.load(); };
  StreamPriority got = raise_threads(core->context->thread, core->driver_threads, core->host_raised, superseded);
  std::lock_guard lock(core->priority_mutex);
  if (!superseded()) core->priority = std::move(got);
}

class PaCallbackStream : public AudioStream {
 public:
  explicit PaCallbackStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

  // The context must outlive the PortAudio stream: the close holds the core until it is done.
  ~PaCallbackStream() override {
    if (core_->abandoned.load()) return;
    try {
      pa_calls().post(kStreamDeadline, [core = core_] { close_now(*core); }, kReleaseWait, abandon_on_overrun(core_));
    } catch (...) {
    }
  }

  void start() override {
    pa_calls().run(kStreamDeadline, "start stream", [core = core_] {
      PaStream* s = core->open_stream("start");
      if (core->started.load() && core->context->ended.load())
        throw DeviceError("cannot start " + core->what + ": it stopped by itself and must be opened again");
      if (Pa_IsStreamStopped(s) == 0) return;
      DriverMessageCapture driver;
      core->context->ended.store(false);
      core->context->thread.store(0);
      const unsigned start = core->starts.fetch_add(1) + 1;
      {
        std::lock_guard lock(core->priority_mutex);
        core->priority = {};
      }
      core->check(Pa_StartStream(s), "start", driver);
      core->started.store(true);
      start_detached([core, start] { raise_stream_threads(core, start); });
    }, abandon_on_overrun(core_));
  }

  void stop() override {
    pa_calls().run(kStreamDeadline, "stop stream", [core = core_] {
      PaStream* s = core->open_stream("stop");
      core->started.store(false);
      if (Pa_IsStreamStopped(s) == 1) return;
      DriverMessageCapture driver;
      core->check(Pa_StopStream(s), "stop", driver);
    }, abandon_on_overrun(core_));
  }

  void close() override {
    if (core_->abandoned.load()) return;
    pa_calls().run(kStreamDeadline, "close stream", [core = core_] { close_now(*core); }, abandon_on_overrun(core_));
  }

  bool active() const override {
    return !core_->abandoned.load() && core_->started.load() && !core_->context->ended.load(std::memory_order_acquire);
  }

  // PortAudio ends a stream whose host API fails (an ALSA poll error, say) by ending its callback
  // thread; the stream then reads inactive although nobody stopped it.
  bool failed() const override {
    return core_->abandoned.load() || (core_->started.load() && core_->context->ended.load(std::memory_order_acquire));
  }

  StreamPriority priority() const override {
    std::lock_guard lock(core_->priority_mutex);
    return core_->priority;
  }

 private:
  // On the PortAudio thread.
  static void close_now(StreamCore& core) {
    if (core.abandoned.load() || !core.stream) return;
    core.started.store(false);
    PaStream* s = std::exchange(core.stream, nullptr);
    DriverMessageCapture driver;
    core.check(Pa_CloseStream(s), "close", driver);
  }

  std::shared_ptr<StreamCore> core_;
};

// --- plays ----------------------------------------------------------------------------------------

// Silence after a play's clip beyond the stream's own output latency, s (see start_play).
constexpr double kPlayTailMargin = 0.02;

// One clip played from memory on one output device.
struct Play {
  Play(Clip c, DeviceIndex d) : clip(std::move(c)), device(d) {}

  Clip clip;
  DeviceIndex device;
  int channels = 1;
  std::shared_ptr<PaSession> session;
  std::size_t position = 0;  // touched by the callback only
  std::size_t tail_frames = 0;  // silence played after the clip (set at the open)
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> finished{false};  // set when PortAudio reports the stream inactive
  std::atomic<bool> abandoned{false};
  PaStream* stream = nullptr;  // on the PortAudio thread only; null once closed
  std::atomic<ThreadId> thread{0};     // the callback's, from its first block
  std::vector<ThreadId> driver_threads;  // set at the open
  std::string host_raised;               // set at the open

  std::mutex wait_mutex;  // for waking the waiter at a stop, and the failure
  std::condition_variable wake;
  std::string failure;  // why the play was ended, when it was ended as a failure

  bool sounding() const { return !finished.load(std::memory_order_acquire) && !stop_requested.load(); }
};

int play_trampoline(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* user) noexcept WENDREL_NONBLOCKING {
  auto& play = *static_cast<Play*>(user);
  if (play.thread.load(std::memory_order_relaxed) == 0)
    play.thread.store(current_thread_id(), std::memory_order_release);
  float* out = static_cast<float*>(output);
  const std::size_t channels = static_cast<std::size_t>(play.channels);
  if (play.stop_requested.load(std::memory_order_relaxed)) {
    std::fill_n(out, frames * channels, 0.0f);
    return paAbort;
  }
  const Samples& samples = *play.clip;
  const std::size_t n = play.position < samples.size() ? std::min<std::size_t>(frames, samples.size() - play.position) : 0;
  for (std::size_t f = 0; f < n; ++f)
    for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = samples[play.position + f];
  std::fill(out + n * channels, out + frames * channels, 0.0f);
  play.position += frames;
  return play.position >= samples.size() + play.tail_frames ? paComplete : paContinue;
}

// Runs when the stream has become inactive: after the last buffer has played out, after an
// abort, or after its host API failed.
void play_finished(void* user) noexcept WENDREL_NONBLOCKING {
  static_cast<Play*>(user)->finished.store(true, std::memory_order_release);
}

// How often a waiting play looks for its natural end; a stop wakes it at once.
constexpr auto kPlayPoll = std::chrono::milliseconds(5);

std::function<void()> abandon_on_overrun(const std::shared_ptr<Play>& play) {
  return [play] {
    play->abandoned.store(true);
    play->finished.store(true, std::memory_order_release);
    keep_forever(play);
  };
}

// --- the backend ----------------------------------------------------------------------------------

// The device's state, shared with the threads that wait for non-blocking plays. The list and the
// session are touched only on the PortAudio thread.
class PortAudioCore : public std::enable_shared_from_this<PortAudioCore> {
 public:
  StreamHandle open_input(const InputStreamParams& params, InputCallback callback) {
    auto context = std::make_unique<InputContext>();
    context->callback = std::move(callback);
    context->channels = params.channels;
    // A device's own period has no size known in advance: silence for any that a driver uses.
    const std::size_t most_frames = params.frames_per_block == kDevicePeriod ? kMostDevicePeriod : params.frames_per_block;
    context->silence.assign(most_frames * static_cast<std::size_t>(std::max(params.channels, 0)), 0.0f);
    auto core = std::make_shared<StreamCore>(std::move(context), "input stream on " + device_label(params.device));
    require_answering_server("open " + core->what);
    pa_calls().run(kOpenDeadline, "open input stream", [self = shared_from_this(), core, params] {
      core->session = self->session();
      Target in;
      self->resolve(params.device, true, "open input stream", in);
      // The capture stream must not overflow while the machine is busy; a few blocks of
      // latency cost nothing to a ring of past audio. A live path asks for low latency.
      PaStreamParameters p = in.parameters(params.channels, params.low_latency ? low_latency(in) : in.high);
#ifdef _WIN32
      PaWasapiStreamInfo wasapi{};
      ask_wasapi(std::nullopt, in.wasapi, p, wasapi);
      if (in.wasapi) core->host_raised = kWasapiProAudio;
#endif
      open(*core, &p, nullptr, params.sample_rate, params.frames_per_block, &input_trampoline, in.alsa);
    }, abandon_on_overrun(core));
    return std::make_shared<PaCallbackStream>(core);
  }

  StreamHandle open_duplex(const DuplexStreamParams& params, DuplexCallback callback) {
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

    auto core = std::make_shared<StreamCore>(
        std::move(context),
        "duplex stream from " + device_label(params.input_device) + " to " + device_label(params.output_device));
    require_answering_server("open " + core->what);
    pa_calls().run(kOpenDeadline, "open duplex stream", [self = shared_from_this(), core, params] {
      core->session = self->session();
      Target in_target, out_target;
      self->resolve(params.input_device, true, "open duplex stream", in_target);
      self->resolve(params.output_device, false, "open duplex stream", out_target);
      PaStreamParameters in = in_target.parameters(params.input_channels, low_latency(in_target));
      PaStreamParameters out = out_target.parameters(params.output_channels, low_latency(out_target));
#ifdef _WIN32
      PaWasapiStreamInfo wasapi{}, wasapi_in{};
      ask_wasapi(params.output_settings, out_target.wasapi, out, wasapi);
      ask_wasapi(std::nullopt, in_target.wasapi, in, wasapi_in);
      if (in_target.wasapi && out_target.wasapi) core->host_raised = kWasapiProAudio;
#endif
      open(*core, &in, &out, params.sample_rate, params.frames_per_block, &duplex_trampoline,
           in_target.alsa && out_target.alsa);
    }, abandon_on_overrun(core));
    return std::make_shared<PaCallbackStream>(core);
  }

  StreamHandle open_output(const OutputStreamParams& params, OutputCallback callback) {
    auto context = std::make_unique<OutputContext>();
    context->callback = std::move(callback);
    context->channels = params.channels;
    if (params.channels != 1) context->mono.assign(params.frames_per_block, 0.0f);

#ifndef _WIN32
    if (params.settings) throw DeviceError(kNoWasapi);
#endif

    auto core = std::make_shared<StreamCore>(std::move(context), "output stream on " + device_label(params.device));
    require_answering_server("open " + core->what);
    pa_calls().run(kOpenDeadline, "open output stream", [self = shared_from_this(), core, params] {
      core->session = self->session();
      Target target;
      self->resolve(params.device, false, "open output stream", target);
      PaStreamParameters out = target.parameters(params.channels, low_latency(target, kAlsaRingOutputLatency));
#ifdef _WIN32
      PaWasapiStreamInfo wasapi{};
      ask_wasapi(params.settings, target.wasapi, out, wasapi);
      if (target.wasapi) core->host_raised = kWasapiProAudio;
#endif
      open(*core, nullptr, &out, params.sample_rate, params.frames_per_block, &output_trampoline, target.alsa);
    }, abandon_on_overrun(core));
    return std::make_shared<PaCallbackStream>(core);
  }

  // Opens and starts the play. It is registered first, so that a stop_all() that comes while it
  // opens finds it too: it then never starts.
  void start_play(const std::shared_ptr<Play>& play, int sample_rate) {
    const std::string where = "cannot play on " + device_label(play->device) + ": ";
    if (std::string why = unanswered_server(); !why.empty()) throw DeviceError(where + why);
    {
      std::lock_guard lock(plays_mutex_);
      plays_.push_back(play);
      latest_ = play;
    }
    try {
      pa_calls().run(kOpenDeadline, "open play", [self = shared_from_this(), play, sample_rate, where] {
        play->session = self->session();
        Target target;
        self->resolve(play->device, false, "play", target);
        if (sample_rate <= 0) throw DeviceError(where + error_text(paInvalidSampleRate));
        PaStreamParameters out = target.parameters(1, target.high);
#ifdef _WIN32
        PaWasapiStreamInfo wasapi{};
        ask_wasapi(std::nullopt, target.wasapi, out, wasapi);
        if (target.wasapi) play->host_raised = kWasapiProAudio;
#endif
        DriverMessageCapture driver;
        const std::vector<ThreadId> before = threads_named(kPulsePluginThread);
        PaError err = Pa_OpenStream(&play->stream, nullptr, &out, sample_rate, paFramesPerBufferUnspecified,
                                    paNoFlag, &play_trampoline, play.get());
        // Some hardware devices take no mono stream; the clip then goes to both channels.
        const PaDeviceInfo* info = target.device >= 0 ? Pa_GetDeviceInfo(target.device) : nullptr;
        if (err == paInvalidChannelCount && info && info->maxOutputChannels >= 2) {
          out.channelCount = play->channels = 2;
          err = Pa_OpenStream(&play->stream, nullptr, &out, sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                              &play_trampoline, play.get());
        }
        if (err != paNoError) {
          play->stream = nullptr;
          throw DeviceError(where + error_text(err) + driver.reason());
        }
        Pa_SetStreamFinishedCallback(play->stream, &play_finished);
        // What the stream still holds when its callback completes is lost at the close through
        // ALSA's PulseAudio plugin: the clip's last 30-40 ms, its fade out with them, a click at the
        // end of every play. So the clip is followed by silence for as long as the stream holds,
        // with a margin for what the server adds to PortAudio's figure.
        if (const PaStreamInfo* info = Pa_GetStreamInfo(play->stream))
          play->tail_frames = static_cast<std::size_t>(std::ceil((info->outputLatency + kPlayTailMargin) * sample_rate));
        play->driver_threads = new_threads(before, threads_named(kPulsePluginThread));
#ifndef _WIN32
        if (target.alsa && may_set_realtime_directly()) PaAlsa_EnableRealtimeScheduling(play->stream, 1);
#endif
      }, abandon_on_overrun(play));
      pa_calls().run(kStreamDeadline, "start play", [play, where] {
        if (play->abandoned.load() || !play->stream || play->stop_requested.load()) return;
        DriverMessageCapture driver;
        const PaError err = Pa_StartStream(play->stream);
        if (err != paNoError) {
          Pa_CloseStream(std::exchange(play->stream, nullptr));
          throw DeviceError(where + error_text(err) + driver.reason());
        }
        // A play is heard on the headset as it goes: its thread has the deadlines of a stream's.
        start_detached([play] {
          raise_threads(play->thread, play->driver_threads, play->host_raised,
                        [&] { return play->abandoned.load() || !play->sounding(); });
        });
      }, abandon_on_overrun(play));
    } catch (...) {
      play->finished.store(true);  // it never sounded, so play_active() must not report it
      forget(play);
      throw;
    }
  }

  // Waits until the play has played out or was stopped, then releases its stream. Throws when
  // the play was ended as a failure or its device went away under it.
  void finish_play(const std::shared_ptr<Play>& play) {
    {
      std::unique_lock lock(play->wait_mutex);
      while (play->sounding()) play->wake.wait_for(lock, kPlayPoll);
    }
    const bool cut_short =
        !play->abandoned.load() && !play->stop_requested.load() && play->position < play->clip->size();
    try {
      pa_calls().run(kStreamDeadline, "close play", [play] {
        if (!play->abandoned.load() && play->stream) Pa_CloseStream(std::exchange(play->stream, nullptr));
      }, abandon_on_overrun(play));
    } catch (const std::exception&) {
    }
    forget(play);
    std::string failure;
    {
      std::lock_guard lock(play->wait_mutex);
      failure = play->failure;
    }
    if (!failure.empty()) throw DeviceError(failure);
    if (play->abandoned.load())
      throw DeviceError("cannot play on " + device_label(play->device) + ": the audio driver stopped answering");
    if (cut_short) throw DeviceError("cannot play on " + device_label(play->device) + ": the device went away");
  }

  bool play_active() {
    std::lock_guard lock(plays_mutex_);
    return latest_ && latest_->sounding();
  }

  void stop_all() { end_plays([](const Play&) { return true; }, ""); }

  void fail_plays_on(DeviceIndex device, const std::string& why) {
    end_plays([device](const Play& p) { return p.device == device; }, why);
  }

  // Taking PortAudio's first list probes every ALSA device, each through the sound server where
  // the pulse plugin serves it: never begun while the server does not answer.
  std::vector<DeviceInfo> list_devices() {
    if (!has_session_.load()) return refresh_devices();
    return remember(pa_calls().run(kOpenDeadline, "list devices", [self = shared_from_this()] { return self->listing(); }));
  }

  // PortAudio takes a new list only in Pa_Initialize after the last Pa_Terminate, which closes
  // every stream; so it does when nothing holds the session. The sound server's devices are taken
  // anew in any case: new ones are added after PortAudio's, opened by their ALSA PCM.
  //
  // Callers that come while a list is being taken get that list, not one more of their own: the
  // calls are queued one at a time on the PortAudio thread, and each would wait for all before.
  std::vector<DeviceInfo> refresh_devices() {
    std::shared_ptr<Refresh> refresh;
    {
      std::lock_guard lock(refresh_mutex_);
      if (!refresh_) {
        refresh = refresh_ = std::make_shared<Refresh>();
        // On a thread of its own: a server that stops answering half-way through the list (it is
        // being killed and started again, say) keeps the list waiting, not the host.
        start_detached([self = shared_from_this(), refresh]() mutable {
          std::vector<DeviceInfo> listed;
          std::exception_ptr failure;
          try {
            listed = self->take_list();
          } catch (...) {
            failure = std::current_exception();
          }
          {
            // Callers from now on take a list of their own: this one began before them.
            std::lock_guard lock(self->refresh_mutex_);
            self->refresh_.reset();
          }
          // Before the callers wake: the last of them may release the device and, with it,
          // PortAudio, which this thread must not keep a moment longer.
          self.reset();
          refresh->done(std::move(listed), failure);
        });
      }
      refresh = refresh_;
    }
    // With a list to fall back on, the host waits for a new one only briefly; the first list has
    // none, and its taking has already found the server answering.
    std::optional<std::vector<DeviceInfo>> before;
    {
      std::lock_guard lock(listed_mutex_);
      before = listed_;
    }
    if (before && !refresh->wait(kListWait))
      throw IncompleteDeviceList("the list is still being taken - the device list is the one taken before",
                                 std::move(*before));
    return refresh->result();
  }

  DeviceIdentity identify(DeviceIndex device, bool input) {
    if (!has_session_.load()) {
      require_answering_server("identify " + device_label(device));
    } else if (std::shared_ptr<const Snapshot> listed = snapshot()) {
      const PaDeviceIndex fallback = input ? listed->default_in : listed->default_out;
      for (const DeviceEntry& e : listed->entries)
        if (device ? e.info.index == *device : (fallback != paNoDevice && e.pa == fallback))
          return DeviceIdentity{!device, e.info.name, e.info.host_api, input ? e.input_place : e.output_place};
    }
    return pa_calls().run(kInitDeadline, "identify device", [self = shared_from_this(), device, input] {
      self->session();
      const DeviceEntry& e = self->entry(device, input, "identify");
      return DeviceIdentity{!device, e.info.name, e.info.host_api, input ? e.input_place : e.output_place};
    });
  }

  DeviceIndex find(const DeviceIdentity& device, bool input) {
    if (device.is_default) return std::nullopt;
    if (!has_session_.load()) {
      require_answering_server("find " + device.name);
    } else if (std::shared_ptr<const Snapshot> listed = snapshot()) {
      if (auto found = index_of(listed->entries, device, input)) return found;
    }
    auto look = [&] {
      return pa_calls().run(kInitDeadline, "find device", [self = shared_from_this(), device, input] {
        self->session();
        return index_of(self->entries_, device, input);
      });
    };
    if (auto found = look()) return found;
    // A device of the server that came since the list was taken.
    if (device.place.kind != ServerPlace::Kind::kNone) {
      add_server_devices();
      if (auto found = look()) return found;
    }
    throw DeviceError("cannot find " + device.name + ": it is not among the devices");
  }

  static constexpr const char* kNoWasapi = "WASAPI exclusive mode is not available on this platform";

 private:
  // One taking of the list, which every caller that came meanwhile shares.
  struct Refresh {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    std::vector<DeviceInfo> devices;
    std::exception_ptr error;

    void done(std::vector<DeviceInfo> list, std::exception_ptr failure) {
      {
        std::lock_guard lock(mutex);
        ended = true;
        devices = std::move(list);
        error = std::move(failure);
      }
      cv.notify_all();
    }
    bool wait(double seconds) {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ended; });
    }
    std::vector<DeviceInfo> result() {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return ended; });
      if (error) std::rethrow_exception(error);
      return devices;
    }
  };

  std::vector<DeviceInfo> take_list() {
    if (std::string why = unanswered_server(); !why.empty()) {
      std::lock_guard lock(listed_mutex_);
      if (listed_)
        throw IncompleteDeviceList(why + " - the device list is the one taken before", *listed_);
      throw IncompleteDeviceList(why + " - no device list yet", {});
    }
    pa_calls().run(kInitDeadline, "list devices", [self = shared_from_this()] {
      if (self->session_ && self->session_.use_count() == 1) {
        self->session_.reset();  // on this thread: the Pa_Terminate it posts runs in place
        self->has_session_.store(false);
        self->entries_.clear();
      }
      self->session();
    });
    const std::string missing = add_server_devices();
    std::vector<DeviceInfo> listed =
        remember(pa_calls().run(kOpenDeadline, "list devices", [self = shared_from_this()] { return self->listing(); }));
    if (!missing.empty()) throw IncompleteDeviceList(missing, std::move(listed));
    return listed;
  }

  std::vector<DeviceInfo> remember(std::vector<DeviceInfo> listed) {
    std::lock_guard lock(listed_mutex_);
    listed_ = listed;
    return listed;
  }

  // On the PortAudio thread, as everything below.
  std::shared_ptr<PaSession> session() {
    if (!session_) {
      session_ = std::make_shared<PaSession>();
      take_portaudio_list();
    }
    has_session_.store(true);
    return session_;
  }

  static void open(StreamCore& core, const PaStreamParameters* in, const PaStreamParameters* out, double rate,
                   unsigned long frames, PaStreamCallback* trampoline, bool alsa) {
    DriverMessageCapture driver;
    // The PulseAudio plugin's PCM starts a main loop thread of its own that carries the stream's
    // audio to the server; opens run one at a time on this thread, so the new ones are the PCM's.
    const std::vector<ThreadId> before = threads_named(kPulsePluginThread);
    PaError err = Pa_OpenStream(&core.stream, in, out, rate, frames, paNoFlag, trampoline, core.context.get());
    if (err == paNoError) err = Pa_SetStreamFinishedCallback(core.stream, &stream_finished);
    if (err != paNoError) {
      if (core.stream) Pa_CloseStream(core.stream);
      core.stream = nullptr;
      throw DeviceError("cannot open " + core.what + ": " + error_text(err) + driver.reason());
    }
    core.driver_threads = new_threads(before, threads_named(kPulsePluginThread));
#ifndef _WIN32
    // PortAudio then creates the callback thread real-time, before its first block. Only when the
    // process may: PortAudio 19.6 checks errno, which pthread_setschedparam does not set, after a
    // refusal, and may fail the start for it.
    if (alsa && may_set_realtime_directly()) PaAlsa_EnableRealtimeScheduling(core.stream, 1);
#else
    (void)alsa;
#endif
  }

  void take_portaudio_list() {
    entries_.clear();
    extras_.clear();
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) throw DeviceError("cannot list the devices: " + error_text(count));
    const PaDeviceIndex default_in = Pa_GetDefaultInputDevice();
    const PaDeviceIndex default_out = Pa_GetDefaultOutputDevice();
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
      if (!d) continue;
      const PaHostApiInfo* api = Pa_GetHostApiInfo(d->hostApi);
      const bool alsa = api && api->type == paALSA;
      DeviceEntry e;
      e.info = {i, d->name ? d->name : "", api && api->name ? api->name : "", d->maxInputChannels,
                d->maxOutputChannels, d->defaultSampleRate, i == default_in, i == default_out};
      e.pa = i;
      e.input_place = place_of(*d, alsa, true);
      e.output_place = place_of(*d, alsa, false);
      e.low_input = d->defaultLowInputLatency;
      e.low_output = d->defaultLowOutputLatency;
      e.high_input = d->defaultHighInputLatency;
      e.high_output = d->defaultHighOutputLatency;
      entries_.push_back(std::move(e));
    }
    next_index_ = count;
    publish(default_in, default_out);
  }

  // The list as callers off the PortAudio thread may read it: naming a device must not wait
  // behind a driver call that hangs there (a close on a stopped sound server).
  struct Snapshot {
    std::vector<DeviceEntry> entries;
    PaDeviceIndex default_in = paNoDevice, default_out = paNoDevice;
  };

  void publish(PaDeviceIndex default_in, PaDeviceIndex default_out) {
    auto snapshot = std::make_shared<Snapshot>(Snapshot{entries_, default_in, default_out});
    std::lock_guard lock(snapshot_mutex_);
    snapshot_ = std::move(snapshot);
  }

  std::shared_ptr<const Snapshot> snapshot() {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
  }

  // Takes the server's devices and adds those PortAudio's list lacks. Returns "" when the list
  // is whole (or there is no server to ask, or no PCM that opens its devices), else why the
  // server's devices may be missing: a server that went away or stopped while PortAudio probed
  // leaves its PCMs out of PortAudio's list too.
  std::string add_server_devices() {
    std::shared_ptr<SoundServer> server = sound_server();
    if (!server) return "";
    if (!pa_calls().run(kOpenDeadline, "list devices", [] { return alsa_opens_server_devices(); })) return "";
    std::vector<ServerDevice> devices;
    std::string missing;
    try {
      devices = server->devices();
      server_seen_.store(true);
    } catch (const DeviceError& e) {
      devices.clear();  // no server now: its devices are gone from the list
      // Where no server ever ran (plain ALSA with the pulse plugin installed) nothing is missing.
      if (server_seen_.load()) missing = std::string("the device list may be incomplete: ") + e.what();
    }
    pa_calls().run(kOpenDeadline, "list devices",
                   [self = shared_from_this(), devices = std::move(devices)] { self->merge_server_devices(devices); });
    return missing;
  }

  void merge_server_devices(const std::vector<ServerDevice>& devices) {
    std::vector<DeviceEntry> kept;
    for (DeviceEntry& e : entries_)
      if (e.pa != paNoDevice) kept.push_back(std::move(e));
    // PortAudio's own entry for a server device: an ALSA PCM of the plugin that names it.
    auto covered = [&kept](const ServerDevice& d) {
      const ServerPlace place{d.source ? ServerPlace::Kind::kSource : ServerPlace::Kind::kSink, d.name};
      for (const DeviceEntry& e : kept)
        if ((d.source ? e.input_place : e.output_place) == place) return true;
      return false;
    };
    // The latencies of PortAudio's entry for the plugin's own PCM suit every device behind it.
    DeviceEntry latencies;
    latencies.low_input = latencies.low_output = 0.02;
    latencies.high_input = latencies.high_output = 0.1;
    for (const DeviceEntry& e : kept)
      if (e.info.name == "pulse") latencies = e;
    std::map<std::string, int> indices = std::move(extras_);
    extras_.clear();
    const std::size_t portaudio_count = kept.size();
    for (const ServerDevice& d : devices) {
      if (covered(d)) continue;
      const std::string key = (d.source ? "source:" : "sink:") + d.name;
      auto [it, added] = indices.try_emplace(key, next_index_);
      if (added) ++next_index_;
      extras_[key] = it->second;
      DeviceEntry e;
      e.info.index = it->second;
      e.info.name = d.description.empty() ? d.name : d.description;
      e.info.host_api = "ALSA";
      e.info.max_input_channels = d.source ? d.channels : 0;
      e.info.max_output_channels = !d.source || d.fed ? d.channels : 0;
      e.info.default_sample_rate = d.sample_rate;
      e.pcm = alsa_pcm_of(d);
      e.server_name = d.name;
      (d.source ? e.input_place : e.output_place) = {d.source ? ServerPlace::Kind::kSource : ServerPlace::Kind::kSink,
                                                     d.name};
      // One device of both directions: recorded as a microphone, played into as its feed.
      if (d.fed) e.output_place = {ServerPlace::Kind::kSourceFeed, d.name};
      e.low_input = latencies.low_input;
      e.low_output = latencies.low_output;
      e.high_input = latencies.high_input;
      e.high_output = latencies.high_output;
      kept.push_back(std::move(e));
    }
    std::sort(kept.begin() + static_cast<std::ptrdiff_t>(portaudio_count), kept.end(),
              [](const DeviceEntry& a, const DeviceEntry& b) { return a.info.index < b.info.index; });
    // Two server devices that desktops show with one description get their names added.
    for (std::size_t i = portaudio_count; i < kept.size(); ++i)
      for (std::size_t j = 0; j < kept.size(); ++j)
        if (i != j && kept[i].info.name == kept[j].info.name) {
          kept[i].info.name += " (" + kept[i].server_name + ")";
          break;
        }
    entries_ = std::move(kept);
    const std::shared_ptr<const Snapshot> before = snapshot();
    publish(before ? before->default_in : paNoDevice, before ? before->default_out : paNoDevice);
  }

  std::vector<DeviceInfo> listing() const {
    std::vector<DeviceInfo> out;
    out.reserve(entries_.size());
    for (const DeviceEntry& e : entries_) out.push_back(e.info);
    return out;
  }

  const DeviceEntry& entry(DeviceIndex device, bool input, const std::string& what) const {
    if (!device) {
      const PaDeviceIndex d = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
      for (const DeviceEntry& e : entries_)
        if (d != paNoDevice && e.pa == d) return e;
      throw DeviceError("cannot " + what + " on the default device: there is no default " +
                        (input ? "input" : "output") + " device");
    }
    for (const DeviceEntry& e : entries_)
      if (e.info.index == *device) return e;
    throw DeviceError("cannot " + what + " on device " + std::to_string(*device) + ": " + error_text(paInvalidDevice));
  }

  void resolve(DeviceIndex device, bool input, const std::string& what, Target& target) const {
    const DeviceEntry& e = entry(device, input, what);
    // Its PCM would play into a sink of its name, which is not there: the server would take the
    // default sink instead, and the virtual microphone's sound would go to another device.
    if (!input && e.output_place.kind == ServerPlace::Kind::kSourceFeed)
      throw DeviceError("cannot " + what + " on " + e.info.name +
                        ": it is a virtual source, which only PipeWire's own streams play into");
    target.device = e.pa;
    target.pcm = e.pcm;
    target.low = input ? e.low_input : e.low_output;
    target.high = input ? e.high_input : e.high_output;
    const PaDeviceInfo* info = e.pa != paNoDevice ? Pa_GetDeviceInfo(e.pa) : nullptr;
    const PaHostApiInfo* api = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
    target.alsa = !e.pcm.empty() || (api && api->type == paALSA);
    target.wasapi = api && api->type == paWASAPI;
  }

  // Prefers the device at its place of the server, then one of the same name and host API.
  static DeviceIndex index_of(const std::vector<DeviceEntry>& entries, const DeviceIdentity& device, bool input) {
    const bool placed = device.place.kind == ServerPlace::Kind::kSink ||
                        device.place.kind == ServerPlace::Kind::kSource ||
                        device.place.kind == ServerPlace::Kind::kSourceFeed;
    if (placed)
      for (const DeviceEntry& e : entries)
        if ((input ? e.input_place : e.output_place) == device.place && e.info.name == device.name)
          return e.info.index;
    for (const DeviceEntry& e : entries)
      if (e.info.name == device.name && e.info.host_api == device.host_api) return e.info.index;
    if (placed)
      for (const DeviceEntry& e : entries)
        if ((input ? e.input_place : e.output_place) == device.place) return e.info.index;
    return std::nullopt;
  }

  template <class Match>
  void end_plays(Match match, const std::string& why) {
    std::vector<std::shared_ptr<Play>> plays;
    {
      std::lock_guard lock(plays_mutex_);
      for (auto& p : plays_)
        if (match(*p)) plays.push_back(p);
    }
    if (plays.empty()) return;
    for (auto& play : plays) {
      std::lock_guard lock(play->wait_mutex);
      if (!why.empty() && play->failure.empty()) play->failure = why;
      play->stop_requested.store(true);
      play->wake.notify_all();
    }
    // The flag silences the next block; aborting drops what is already buffered, so the sound
    // ends now rather than after the output latency. A play whose waiter closed it meanwhile
    // has no stream left to abort.
    try {
      pa_calls().post(kStreamDeadline, [plays] {
        for (auto& play : plays)
          if (!play->abandoned.load() && play->stream) Pa_AbortStream(play->stream);
      }, kStopAllWait);
    } catch (const DeviceError&) {
    }
  }

  void forget(const std::shared_ptr<Play>& play) {
    std::lock_guard lock(plays_mutex_);
    std::erase(plays_, play);
  }

  std::shared_ptr<PaSession> session_;
  std::atomic<bool> has_session_{false};
  std::atomic<bool> server_seen_{false};  // the sound server has listed its devices in this process  // session_ is set, for readers off the PortAudio thread
  std::vector<DeviceEntry> entries_;
  std::mutex snapshot_mutex_;
  std::shared_ptr<const Snapshot> snapshot_;  // entries_ as last published; null before the first list
  std::map<std::string, int> extras_;  // the server devices listed after PortAudio's, by kind and name
  int next_index_ = 0;

  std::mutex refresh_mutex_;
  std::shared_ptr<Refresh> refresh_;  // the list being taken now

  std::mutex listed_mutex_;
  std::optional<std::vector<DeviceInfo>> listed_;  // the last list given out

  std::mutex plays_mutex_;
  std::vector<std::shared_ptr<Play>> plays_;  // started and not yet released
  std::shared_ptr<Play> latest_;
};

class PortAudioDevice : public AudioDevice, public DeviceDirectory {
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
    auto play = std::make_shared<Play>(clip, device);
    core_->start_play(play, sample_rate);
    if (blocking)
      core_->finish_play(play);
    else
      start_detached([core = core_, play] {
        try {
          core->finish_play(play);
        } catch (const std::exception&) {
        }
      });
  }

  bool play_active() override { return core_->play_active(); }
  void stop_all() override { core_->stop_all(); }
  void fail_plays_on(DeviceIndex device, const std::string& why) override { core_->fail_plays_on(device, why); }
  std::vector<DeviceInfo> list_devices() override { return core_->list_devices(); }
  std::vector<DeviceInfo> refresh_devices() override { return core_->refresh_devices(); }

  DeviceIdentity identify(DeviceIndex device, bool input) override { return core_->identify(device, input); }
  DeviceIndex find(const DeviceIdentity& device, bool input) override { return core_->find(device, input); }

 private:
  std::shared_ptr<PortAudioCore> core_ = std::make_shared<PortAudioCore>();
};

}  // namespace

std::shared_ptr<AudioDevice> make_portaudio_device() {
  auto portaudio = std::make_shared<PortAudioDevice>();
  return make_supervised_device(portaudio, portaudio, sound_server());
}

UnsupervisedPortAudio make_unsupervised_portaudio_device() {
  auto portaudio = std::make_shared<PortAudioDevice>();
  return {portaudio, portaudio};
}

}  // namespace wendrel
