#include "device/pipewire/audio_device_pipewire.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/detached_thread.h"
#include "device/pipewire/pipewire_connection.h"
#include "device/pipewire/pipewire_stream.h"
#include "device/pipewire/voice_path.h"
#include "device/portaudio/audio_device_portaudio.h"
#include "device/sound_server.h"
#include "device/supervised_device.h"

namespace wendrel {
namespace {

using namespace pipewire_backend;

// Silence after a play's clip, beyond the blocks the graph still holds when the callback has filled
// its last one, s: a play that ends must be heard to its last frame (its fade out).
constexpr double kPlayTailSeconds = 0.02;
constexpr std::size_t kPlayTailFrames = static_cast<std::size_t>(kPlayTailSeconds * SAMPLE_RATE);
// Blocks a playback stream's node may hold between its callback and the device.
constexpr std::size_t kPlayBlocksHeld = 2;
// How often a waiting play looks for its end; a stop wakes it at once.
constexpr auto kPlayPoll = std::chrono::milliseconds(5);

// One clip played from memory on a node of the server, by a playback stream of its own.
struct NativePlay {
  NativePlay(Clip c, DeviceIndex d) : clip(std::move(c)), device(d) {}

  Clip clip;
  DeviceIndex device;
  std::size_t position = 0;  // the callback's
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> played_out{false};  // the callback filled the last block of the tail
  std::shared_ptr<PipeWireStream> stream;  // set before the start, released by the waiter

  std::mutex wait_mutex;  // for waking the waiter at a stop, and the failure
  std::condition_variable wake;
  std::string failure;  // why the play was ended, when it was ended as a failure

  // Precondition: wait_mutex is held.
  bool sounding() const {
    return !played_out.load(std::memory_order_acquire) && !stop_requested.load() && !(stream && stream->failed());
  }
};

void play_block(NativePlay& play, const OutputBlock& block) noexcept WENDREL_NONBLOCKING {
  if (play.stop_requested.load(std::memory_order_relaxed) || play.played_out.load(std::memory_order_relaxed)) {
    std::fill_n(block.output, block.frames, 0.0f);
    return;
  }
  const Samples& samples = *play.clip;
  const std::size_t n =
      play.position < samples.size() ? std::min<std::size_t>(block.frames, samples.size() - play.position) : 0;
  std::copy_n(samples.data() + play.position, n, block.output);
  std::fill(block.output + n, block.output + block.frames, 0.0f);
  play.position += block.frames;
  if (play.position >= samples.size() + kPlayTailFrames + kPlayBlocksHeld * block.frames)
    play.played_out.store(true, std::memory_order_release);
}

// PortAudio's listing and numbering, with every device the sound server keeps opened as a stream
// of PipeWire's own on its node; devices only PortAudio knows (hardware PCMs) open through it.
class PipeWireDevice : public AudioDevice,
                       public DeviceDirectory,
                       public std::enable_shared_from_this<PipeWireDevice> {
 public:
  PipeWireDevice(UnsupervisedPortAudio portaudio, bool where_pipewire_serves)
      : portaudio_(std::move(portaudio)), where_pipewire_serves_(where_pipewire_serves) {}

  StreamHandle open_input(const InputStreamParams& params, InputCallback callback) override {
    std::optional<PipeWireStream::Target> target = target_of(params.device, true);
    if (!target) return portaudio_.device->open_input(params, std::move(callback));
    std::lock_guard lock(taps_mutex_);
    std::shared_ptr<MicrophoneTap> tap = tap_locked(*target, params.channels, params.frames_per_block,
                                                    [](const MicrophoneTap& t) { return t.has_room(); });
    auto s = std::make_shared<TapInput>(std::move(tap), std::move(callback));
    if (!s->attach()) throw DeviceError("the microphone's stream has no room for another reader");
    return s;
  }

  ExclusiveModeSettings make_exclusive_settings() override {
    throw DeviceError("exclusive mode exists only under WASAPI");
  }

  StreamHandle open_duplex(const DuplexStreamParams& params, DuplexCallback callback) override {
    std::optional<PipeWireStream::Target> input = target_of(params.input_device, true);
    std::optional<PipeWireStream::Target> output = target_of(params.output_device, false);
    if (!input || !output) return portaudio_.device->open_duplex(params, std::move(callback));
    std::lock_guard lock(taps_mutex_);
    std::shared_ptr<MicrophoneTap> tap = tap_locked(*input, params.input_channels, params.frames_per_block,
                                                    [](const MicrophoneTap& t) { return !t.has_duplex(); });
    auto s = std::make_shared<PipeWireDuplex>(connection(), params, std::move(tap), std::move(*output),
                                              std::move(callback));
    s->connect();
    return s;
  }

  // Both ends are nodes of the server: one graph, one clock.
  bool duplex_in_one_cycle(DeviceIndex input, DeviceIndex output) override {
    try {
      return target_of(input, true) && target_of(output, false);
    } catch (const DeviceError&) {
      return false;
    }
  }

  StreamHandle open_output(const OutputStreamParams& params, OutputCallback callback) override {
    std::optional<PipeWireStream::Target> target = target_of(params.device, false);
    if (!target) return portaudio_.device->open_output(params, std::move(callback));
    auto s = std::make_shared<PipeWireStream>(connection(), false, params.channels, params.frames_per_block,
                                              std::move(*target), InputCallback{}, std::move(callback));
    s->connect();
    return s;
  }

  // A device the server keeps plays on a stream of PipeWire's own, as the passthrough does;
  // others, and clips at another rate, through PortAudio.
  void play(const Clip& clip, int sample_rate, DeviceIndex device, bool blocking) override {
    if (is_none_or_empty(clip)) return;
    std::optional<PipeWireStream::Target> target =
        sample_rate == SAMPLE_RATE ? target_of(device, false) : std::nullopt;
    if (!target) {
      {
        std::lock_guard lock(plays_mutex_);
        latest_native_.reset();
      }
      return portaudio_.device->play(clip, sample_rate, device, blocking);
    }
    auto play = std::make_shared<NativePlay>(clip, device);
    start_play(play, std::move(*target));
    if (blocking) {
      finish_play(play);
      return;
    }
    start_detached([self = shared_from_this(), play] {
      try {
        self->finish_play(play);
      } catch (const std::exception&) {
      }
    });
  }

  bool play_active() override {
    std::shared_ptr<NativePlay> latest;
    {
      std::lock_guard lock(plays_mutex_);
      latest = latest_native_;
    }
    if (!latest) return portaudio_.device->play_active();
    std::lock_guard lock(latest->wait_mutex);
    return latest->sounding();
  }

  void stop_all() override {
    end_plays([](const NativePlay&) { return true; }, "");
    portaudio_.device->stop_all();
  }

  void fail_plays_on(DeviceIndex device, const std::string& why) override {
    end_plays([device](const NativePlay& p) { return p.device == device; }, why);
    portaudio_.device->fail_plays_on(device, why);
  }
  std::vector<DeviceInfo> list_devices() override { return portaudio_.device->list_devices(); }
  std::vector<DeviceInfo> refresh_devices() override { return portaudio_.device->refresh_devices(); }

  DeviceIdentity identify(DeviceIndex device, bool input) override { return portaudio_.directory->identify(device, input); }
  DeviceIndex find(const DeviceIdentity& device, bool input) override { return portaudio_.directory->find(device, input); }
  // Asked before anything else may have connected to the server: waits for its answer.
  bool plays_into_virtual_sources() override { return pipewire_serves(SoundServer::kAnswerWait); }

 private:
  // Registered first, so that a stop_all() that comes while it opens ends it too.
  void start_play(const std::shared_ptr<NativePlay>& play, PipeWireStream::Target target) {
    {
      std::lock_guard lock(plays_mutex_);
      plays_.push_back(play);
      latest_native_ = play;
    }
    try {
      auto stream = std::make_shared<PipeWireStream>(connection(), false, 1, 0, std::move(target), InputCallback{},
                                                     block_callback<play_block, OutputBlock>(*play));
      stream->connect();
      {
        std::lock_guard lock(play->wait_mutex);
        play->stream = stream;
      }
      stream->start();
    } catch (const DeviceError& e) {
      play->played_out.store(true);  // it never sounded, so play_active() must not report it
      forget(play);
      throw DeviceError("cannot play on " + device_label(play->device) + ": " + e.what());
    }
  }

  // Waits until the play has played out or was stopped, then releases its stream. Throws when
  // the play was ended as a failure or its node went away under it.
  void finish_play(const std::shared_ptr<NativePlay>& play) {
    std::shared_ptr<PipeWireStream> stream;
    {
      std::unique_lock lock(play->wait_mutex);
      while (play->sounding()) play->wake.wait_for(lock, kPlayPoll);
      stream = std::move(play->stream);
    }
    const bool went_away = stream && stream->failed() && !play->stop_requested.load();
    // Closing waits for the data thread to leave the stream: the callback is done with the play.
    if (stream) stream->close();
    forget(play);
    std::string failure;
    {
      std::lock_guard lock(play->wait_mutex);
      failure = play->failure;
    }
    if (!failure.empty()) throw DeviceError(failure);
    if (went_away) throw DeviceError("cannot play on " + device_label(play->device) + ": the device went away");
  }

  template <class Match>
  void end_plays(Match match, const std::string& why) {
    std::vector<std::shared_ptr<NativePlay>> plays;
    {
      std::lock_guard lock(plays_mutex_);
      for (auto& p : plays_)
        if (match(*p)) plays.push_back(p);
    }
    // The flag silences the next block, one graph cycle from now.
    for (auto& play : plays) {
      std::lock_guard lock(play->wait_mutex);
      if (!why.empty() && play->failure.empty()) play->failure = why;
      play->stop_requested.store(true);
      play->wake.notify_all();
    }
  }

  void forget(const std::shared_ptr<NativePlay>& play) {
    std::lock_guard lock(plays_mutex_);
    std::erase(plays_, play);
  }

  // The running tap of a microphone node that `fits`, or a new one. Under taps_mutex_, so that two
  // opens on one node meet on one tap. Throws DeviceError.
  template <class Fits>
  std::shared_ptr<MicrophoneTap> tap_locked(const PipeWireStream::Target& target, int channels,
                                            unsigned long frames_per_block, Fits fits) {
    const std::string key = MicrophoneTap::key_of(target, channels);
    std::erase_if(taps_, [](const std::weak_ptr<MicrophoneTap>& t) { return t.expired(); });
    std::shared_ptr<Connection> c = connection();
    for (const auto& weak : taps_) {
      std::shared_ptr<MicrophoneTap> tap = weak.lock();
      if (tap && tap->key() == key && tap->connection() == c && !tap->failed() && fits(*tap)) return tap;
    }
    auto tap = std::make_shared<MicrophoneTap>(c, target, channels, frames_per_block);
    tap->connect();
    taps_.push_back(tap);
    return tap;
  }

  // The node that a device of the list is, or none for a device the server does not keep.
  std::optional<PipeWireStream::Target> target_of(DeviceIndex device, bool input) {
    DeviceIdentity id;
    try {
      id = portaudio_.directory->identify(device, input);
    } catch (const DeviceError&) {
      return std::nullopt;  // PortAudio's open then says why the device cannot be had
    }
    if (id.place.kind != ServerPlace::Kind::kNone && !pipewire_serves()) return std::nullopt;
    switch (id.place.kind) {
      case ServerPlace::Kind::kNone:
        return std::nullopt;
      case ServerPlace::Kind::kDefault:
        return PipeWireStream::Target{};
      case ServerPlace::Kind::kSink:
        return PipeWireStream::Target{id.place.name, false};
      case ServerPlace::Kind::kSourceFeed:
        return PipeWireStream::Target{id.place.name, false, true};
      case ServerPlace::Kind::kSource: {
        // The server's monitor source of a sink is no node of its own: the sink is recorded.
        const std::string suffix = ".monitor";
        const std::string& n = id.place.name;
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
          return PipeWireStream::Target{n.substr(0, n.size() - suffix.size()), true};
        return PipeWireStream::Target{n, false};
      }
    }
    return std::nullopt;
  }

  // Whether the server's sinks and sources are PipeWire's nodes: known from the first connection
  // to it, waited for up to `seconds`. Without one, the open goes to PortAudio, which says why the
  // server cannot be reached.
  bool pipewire_serves(double seconds = 0.0) {
    if (!where_pipewire_serves_) return true;
    std::lock_guard lock(serves_mutex_);
    if (!serves_) {
      const std::shared_ptr<SoundServer> server = sound_server();
      // Asking with a wait connects first (product() does).
      if (!server || (seconds == 0.0 && !server->connected())) return false;
      try {
        serves_ = server->product(seconds).find("PipeWire") != std::string::npos;
      } catch (const DeviceError&) {
        return false;
      }
    }
    return *serves_;
  }

  // The connection, made anew after the server went away.
  std::shared_ptr<Connection> connection() {
    std::lock_guard lock(mutex_);
    if (!connection_ || connection_->lost()) connection_ = Connection::open(kAnswerWait);
    return connection_;
  }

  UnsupervisedPortAudio portaudio_;
  std::mutex plays_mutex_;
  std::vector<std::shared_ptr<NativePlay>> plays_;  // in progress
  std::shared_ptr<NativePlay> latest_native_;  // the latest started, when it was a native one
  const bool where_pipewire_serves_;
  std::mutex serves_mutex_;
  std::optional<bool> serves_;
  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::mutex taps_mutex_;
  std::vector<std::weak_ptr<MicrophoneTap>> taps_;  // the microphones recorded now, one stream each
};

}  // namespace

bool pipewire_server_answers() {
  try {
    Connection::open(kAnswerWait);
    return true;
  } catch (const DeviceError&) {
    return false;
  }
}

std::shared_ptr<AudioDevice> make_pipewire_device(bool where_pipewire_serves) {
  auto device = std::make_shared<PipeWireDevice>(make_unsupervised_portaudio_device(), where_pipewire_serves);
  return make_supervised_device(device, device, sound_server());
}

}  // namespace wendrel
