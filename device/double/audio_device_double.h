#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/audio_device.h"

namespace wendrel {

// A deterministic in-process device layer. Tests drive the callbacks block by block, inject
// failures, and read back what was played. Optionally, started streams are driven by a thread of
// their own at the real block rate (for stress tests and hosts without sound hardware).
class AudioDeviceDouble : public AudioDevice {
 public:
  enum class StreamState { kStopped, kRunning, kClosed };
  // The period of an input stream in the device's own periods, when driven by the double's thread.
  static constexpr unsigned long kDoublePeriod = 256;

  struct StreamRecord {
    bool duplex = false;
    bool output = false;  // an output-only stream
    InputStreamParams input_params;
    DuplexStreamParams duplex_params;
    OutputStreamParams output_params;
    InputCallback input_callback;
    DuplexCallback duplex_callback;
    OutputCallback output_callback;
    StreamState state = StreamState::kStopped;
    int start_count = 0;
    int stop_count = 0;
    bool failed = false;  // stopped by fail_stream(), as a device error would
  };

  struct PlayRecord {
    Clip clip;
    int sample_rate = 0;
    DeviceIndex device;
    bool blocking = false;
    bool stopped = false;   // ended by stop_all() before its end
    bool finished = false;  // played out or stopped
  };

  // Failure injection: when set, the operation throws DeviceError with this text.
  struct Faults {
    std::optional<std::string> open_input;
    std::optional<std::string> open_duplex;            // every duplex open
    std::optional<std::string> open_duplex_exclusive;  // only opens with exclusive settings
    std::optional<std::string> open_output;            // every output open
    std::optional<std::string> open_output_exclusive;  // only output opens with exclusive settings
    std::optional<std::string> exclusive_settings;
    std::optional<std::string> start;
    std::optional<std::string> stop;
    std::optional<std::string> play;  // every play
    std::optional<int> play_failing_device;  // plays on this device fail with "device unavailable"
  };

  AudioDeviceDouble();
  ~AudioDeviceDouble() override;

  StreamHandle open_input(const InputStreamParams& params, InputCallback callback) override;
  ExclusiveModeSettings make_exclusive_settings() override;
  StreamHandle open_duplex(const DuplexStreamParams& params, DuplexCallback callback) override;
  StreamHandle open_output(const OutputStreamParams& params, OutputCallback callback) override;
  bool duplex_in_one_cycle(DeviceIndex input, DeviceIndex output) override;
  void play(const Clip& clip, int sample_rate, DeviceIndex device, bool blocking) override;
  bool play_active() override;
  void stop_all() override;
  std::vector<DeviceInfo> list_devices() override;

  // --- test controls -----------------------------------------------------------------------
  void set_faults(Faults f);
  Faults faults();
  // Whether duplex_in_one_cycle answers true (as a layer with one graph clock would); off by default.
  void set_duplex_in_one_cycle(bool on);
  // Seconds of waiting per second of clip for plays (1.0: real time, 0: plays end at once).
  void set_play_time_scale(double scale);
  // Drive started streams from a thread at the real block rate, feeding a sine of this
  // frequency and amplitude (0 amplitude: silence). Off by default.
  void set_auto_drive(bool on, double frequency_hz = 440.0, float amplitude = 0.25f);

  // Ends a running stream's callbacks as a device or driver error would: the stream reads
  // inactive and failed until it is started again.
  void fail_stream(const StreamHandle& stream);

  // Call the callback of a stream as the layer would (the stream need not be running).
  void drive_input(const StreamHandle& stream, const float* samples, int channels, unsigned long frames,
                   unsigned long status = 0, double age = 0.0);
  void drive_output(const StreamHandle& stream, float* output, unsigned long frames, unsigned long status = 0);
  void drive_duplex(const StreamHandle& stream, const float* input, int in_channels, float* output,
                    unsigned long frames, unsigned long status = 0);

  StreamRecord record(const StreamHandle& stream);
  std::vector<StreamHandle> streams();
  std::vector<PlayRecord> plays();
  int stop_all_count();
  // Waits until every non-blocking play has finished (or the timeout passes).
  bool wait_plays_finished(double timeout_seconds);

  struct Stream;

 private:
  friend struct Stream;
  std::shared_ptr<struct DoubleShared> shared_;
};

// The double as the module's device layer (selected with WENDREL_AUDIO_BACKEND=double): started
// streams are driven at the real block rate with a quiet tone, plays take real time.
std::shared_ptr<AudioDevice> make_audio_device_double();

}  // namespace wendrel
