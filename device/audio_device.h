#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/audio_format.h"
#include "base/clip.h"
#include "base/realtime.h"
#include "device/thread_priority.h"

namespace wendrel {

// A device index of the layer (PortAudio's numbering); nullopt is the layer's default device.
using DeviceIndex = std::optional<int>;

// How errors name a device: "device 3", or "the default device".
inline std::string device_label(DeviceIndex device) {
  return device ? "device " + std::to_string(*device) : "the default device";
}

// Block status bits, with PortAudio's values.
enum StatusFlag : unsigned long {
  kInputUnderflow = 0x1,
  kInputOverflow = 0x2,
  kOutputUnderflow = 0x4,
  kOutputOverflow = 0x8,
  kPrimingOutput = 0x10,
};

struct InputBlock {
  const float* samples;  // frames x channels, interleaved
  int channels;
  unsigned long frames;
  unsigned long status;
  // Seconds since the block's first frame was captured, as the layer reports it; on ALSA this
  // includes what waited in a sound server while the process was late. 0 when unknown.
  double age = 0.0;
};

struct OutputBlock {
  float* output;  // frames x 1, to be filled entirely
  unsigned long frames;
  unsigned long status;
};

struct DuplexBlock {
  const float* input;  // frames x in_channels, interleaved
  int in_channels;
  float* output;  // frames x 1, to be filled entirely
  unsigned long frames;
  unsigned long status;
  // Microphone frames the layer dropped since the previous block to catch up after a stall (a
  // layer that runs both ends in one cycle drops what the stall left behind itself).
  unsigned long dropped_frames = 0;
};

// A stream's per-block function with its context. Callbacks run on a real-time thread of the
// layer, one call per block, never two at once for one stream. They are plain function pointers
// that carry the nonblocking effect in their type, so the compile-time check follows the call
// from the layer's trampoline into the engine (a std::function would hide it). The context
// outlives the stream; `context_owner`, when set, keeps it alive for as long as the layer holds
// the callback.
template <class Block>
struct BlockCallback {
  using Function = void (*)(void* context, const Block& block) noexcept WENDREL_NONBLOCKING;
  Function function = nullptr;
  void* context = nullptr;
  std::shared_ptr<void> context_owner;

  void operator()(const Block& block) const noexcept WENDREL_NONBLOCKING { function(context, block); }
};
using InputCallback = BlockCallback<InputBlock>;
using DuplexCallback = BlockCallback<DuplexBlock>;
using OutputCallback = BlockCallback<OutputBlock>;

// The callback that calls `block_function(context, block)`, with the context's type checked.
template <auto block_function, class Block, class Context>
BlockCallback<Block> block_callback(Context& context) {
  return {[](void* c, const Block& block) noexcept WENDREL_NONBLOCKING {
            block_function(*static_cast<Context*>(c), block);
          },
          &context,
          nullptr};
}

// Every failure of the layer is a DeviceError with a readable text.
class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the threads that run a stream's callbacks got from the scheduler since its latest start.
struct StreamPriority {
  ThreadPriority priority;  // kUnknown until its thread has run a block
  std::vector<ThreadId> threads;  // the callback's thread first, then the driver's that feed it
};

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual void start() = 0;  // a stopped stream can be started again
  virtual void stop() = 0;
  virtual void close() = 0;
  virtual bool active() const = 0;
  // True when the stream stopped by itself (a device or driver error ended its callbacks) after
  // a start, rather than through stop() or close(). A new start clears it.
  virtual bool failed() const { return false; }
  // Layers without threads of their own answer kUnknown.
  virtual StreamPriority priority() const { return {}; }
};
using StreamHandle = std::shared_ptr<AudioStream>;


// Host-API specific settings for one side of a duplex stream (WASAPI exclusive mode).
struct ExclusiveModeSettings {
  bool exclusive = true;
};

struct DeviceInfo {
  int index = 0;
  std::string name;
  std::string host_api;
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_sample_rate = 0;
  bool default_input = false;
  bool default_output = false;
};

// A device list that is not the whole list now: the sound server did not answer while it was
// taken, so its devices may be missing, or the list is the last one taken. The list is still the
// best there is; what() says why it is not more.
class IncompleteDeviceList : public DeviceError {
 public:
  IncompleteDeviceList(const std::string& why, std::vector<DeviceInfo> devices)
      : DeviceError(why), devices_(std::move(devices)) {}
  const std::vector<DeviceInfo>& devices() const { return devices_; }

 private:
  std::vector<DeviceInfo> devices_;
};

// frames_per_block of an input stream that takes the device's periods as they come.
inline constexpr unsigned long kDevicePeriod = 0;

struct InputStreamParams {
  DeviceIndex device;
  int channels = 1;
  int sample_rate = SAMPLE_RATE;
  // 0: each of the device's own periods as it comes, whatever its size (kDevicePeriod).
  unsigned long frames_per_block = BLOCKSIZE_CAPTURE;
  // Latency "low" (a live path) instead of the safe high latency a recording can afford.
  bool low_latency = false;
};

struct OutputStreamParams {
  DeviceIndex device;
  int sample_rate = SAMPLE_RATE;
  int channels = 1;
  unsigned long frames_per_block = 128;
  // With settings: exclusive mode; without: shared mode, latency "low".
  std::optional<ExclusiveModeSettings> settings;
};

struct DuplexStreamParams {
  DeviceIndex input_device;
  DeviceIndex output_device;
  int sample_rate = SAMPLE_RATE;
  int input_channels = 1;
  int output_channels = 1;
  unsigned long frames_per_block = 128;
  // With settings: exclusive mode on the output side; without: shared mode, latency "low".
  std::optional<ExclusiveModeSettings> output_settings;
};

// A device the engine uses, with the words its lines use for it ("Virtual microphone").
struct WatchedDevice {
  DeviceIndex device;
  bool input = false;
  std::string label;
};

// What became of a watched device. The engine turns each into one line.
struct DeviceEvent {
  enum class Kind {
    kLost,           // gone; its streams wait for it
    kBack,           // back, and it has no stream to restart
    kRestarted,      // back, and its streams run again
    kRestartFailed,  // back, but a stream could not be opened again (`detail` says why); retried
    kStreamRestarted,  // a stream stopped by itself while its devices stayed, and runs again
    kAbandoned,      // a stream call on it did not return; the stream is left behind (`detail`)
  };
  Kind kind;
  std::string label;
  std::string detail;
};
using DeviceEventListener = std::function<void(const DeviceEvent&)>;

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;

  virtual StreamHandle open_input(const InputStreamParams& params, InputCallback callback) = 0;
  // Fails where the platform has no WASAPI.
  virtual ExclusiveModeSettings make_exclusive_settings() = 0;
  virtual StreamHandle open_duplex(const DuplexStreamParams& params, DuplexCallback callback) = 0;
  // True when open_duplex on these two devices runs both ends in one cycle of one clock: each
  // block's output goes out in the cycle its input came in, so nothing piles up between them and
  // no drift needs correcting. False where the two ends keep clocks of their own.
  virtual bool duplex_in_one_cycle(DeviceIndex input, DeviceIndex output) {
    (void)input;
    (void)output;
    return false;
  }
  virtual StreamHandle open_output(const OutputStreamParams& params, OutputCallback callback) = 0;

  // Blocking: returns when the clip has played out or a stop_all() ended it (no error then).
  // Non-blocking: returns once the play has started.
  virtual void play(const Clip& clip, int sample_rate, DeviceIndex device, bool blocking) = 0;
  // True while the most recently started play still sounds.
  virtual bool play_active() = 0;
  // Ends every play in progress at once; each blocking play returns.
  virtual void stop_all() = 0;

  // Both throw IncompleteDeviceList where the layer can give only part of the list, or an older
  // one, without waiting long for a device driver or server.
  virtual std::vector<DeviceInfo> list_devices() = 0;
  // The list taken anew: devices that came since appear, gone ones disappear, and the streams
  // that run are not disturbed. Indices of devices that stayed do not change while a stream is
  // open; see the backend for when they may.
  virtual std::vector<DeviceInfo> refresh_devices() { return list_devices(); }

  // Ends the plays in progress on one device as stop_all() would, but each blocking play fails
  // with `why` instead of returning.
  virtual void fail_plays_on(DeviceIndex device, const std::string& why) {
    (void)device;
    (void)why;
    stop_all();
  }

  // The devices to watch from now on, replacing the earlier ones (none: watch nothing), and where
  // to report what becomes of them. A layer that cannot watch ignores it.
  virtual void watch_devices(std::vector<WatchedDevice> devices, DeviceEventListener listener) {
    (void)devices;
    (void)listener;
  }
};

}  // namespace wendrel
