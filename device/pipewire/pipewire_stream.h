#pragma once

// One capture or playback stream of PipeWire's own on a node chosen by name, and what the backend's
// streams share: the least quantum they ask for, and the priority of the data thread that runs them.

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/realtime.h"
#include "device/audio_device.h"
#include "device/pipewire/pipewire_connection.h"
#include "device/thread_priority.h"

namespace wendrel::pipewire_backend {

// The smallest cycle a stream asks the graph for. The graph runs every node at the smallest quantum
// any of them asks for, so the passthrough's 128 frames would take a desktop's whole graph, every
// application's streams, to 2.7 ms cycles; 256 frames (5.3 ms) is the one cycle of PipeWire's own
// loopback that the passthrough is measured against.
constexpr unsigned long kLeastQuantum = 256;

// The most frames one block of a playback stream may ask for: the graph's largest quantum.
constexpr std::size_t kMostFrames = 8192;

// The samples of a captured buffer as its chunk gives them, never beyond the buffer's memory.
struct CapturedBlock {
  const float* samples = nullptr;
  std::size_t frames = 0;
};
inline CapturedBlock captured_block(const spa_buffer& buffer, int channels) noexcept WENDREL_NONBLOCKING {
  const spa_data& d = buffer.datas[0];
  if (!d.data || !d.chunk) return {};
  const std::size_t stride = sizeof(float) * static_cast<std::size_t>(channels);
  const std::size_t offset = std::min<std::size_t>(d.chunk->offset, d.maxsize);
  return {reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset),
          std::min<std::size_t>(d.chunk->size, d.maxsize - offset) / stride};
}

// The frames a buffer to be played takes this cycle: what the graph asks for, within the buffer's
// memory and `most`; 0 for a buffer without memory.
inline std::size_t frames_to_play(const pw_buffer& b, int channels, std::size_t most) noexcept WENDREL_NONBLOCKING {
  const spa_data& d = b.buffer->datas[0];
  if (!d.data || !d.chunk) return 0;
  std::size_t frames = std::min<std::size_t>(d.maxsize / (sizeof(float) * static_cast<std::size_t>(channels)), most);
  if (b.requested) frames = std::min<std::size_t>(frames, b.requested);
  return frames;
}

// Says that the buffer holds `frames` played frames from its start.
inline void set_played(spa_buffer& buffer, std::size_t frames, int channels) noexcept WENDREL_NONBLOCKING {
  spa_chunk& chunk = *buffer.datas[0].chunk;
  const std::size_t stride = sizeof(float) * static_cast<std::size_t>(channels);
  chunk.offset = 0;
  chunk.stride = static_cast<std::int32_t>(stride);
  chunk.size = static_cast<std::uint32_t>(frames * stride);
}

// The engine's own request for a data thread that PipeWire left at normal priority, and its
// outcome, which says why it stayed there and what the user can do.
struct DataThreadRaise {
  std::mutex mutex;
  ThreadId thread = 0;
  ThreadPriority outcome;
};

// The priority of the thread that ran a stream's blocks. PipeWire's RT module raises its data
// thread only through RealtimeKit or within RLIMIT_RTPRIO as it sees them; where it found neither,
// the engine asks the way it asks for its own threads, once per thread.
StreamPriority data_thread_priority(ThreadId thread, DataThreadRaise& raise);

// How a stream takes part in a pair that runs in one cycle (see PipeWireDuplex).
struct Pairing {
  std::string group;  // node.group: one driver, one cycle for both
  bool triggered = false;  // its process runs when the other one triggers it
  void (*process)(void*) noexcept WENDREL_NONBLOCKING = nullptr;
  void* context = nullptr;
};

// One capture or playback stream on a node chosen by name, never moved elsewhere.
class PipeWireStream : public AudioStream {
 public:
  struct Target {
    std::string node;           // empty: the server's default
    bool capture_sink = false;  // recording what a sink plays (its monitor)
    // Playing into a virtual source: the session manager links no stream to a node of the
    // stream's own direction, so the stream links itself.
    bool into_source = false;
  };

  PipeWireStream(std::shared_ptr<Connection> connection, bool input, int channels, unsigned long frames_per_block,
                 Target target, InputCallback in, OutputCallback out, Pairing pairing = {})
      : connection_(std::move(connection)),
        input_(input),
        channels_(std::max(1, channels)),
        frames_per_block_(frames_per_block),
        target_(std::move(target)),
        in_(std::move(in)),
        out_(std::move(out)),
        pairing_(std::move(pairing)),
        mono_(kMostFrames) {}

  ~PipeWireStream() override { close(); }

  // Connects and checks where the session manager linked it. Throws DeviceError.
  void connect() {
    LoopLock lock(connection_->loop());
    if (connection_->lost()) throw DeviceError("the PipeWire server went away");
    // The registry is current up to this round trip, so a node that exists now is known.
    if (!target_.node.empty() && !connection_->sync_locked(kAnswerWait))
      throw DeviceError("the PipeWire server does not answer");
    if (!target_.node.empty() && !connection_->node_named(target_.node))
      throw DeviceError("PipeWire has no device " + target_.node);
    const std::string latency = std::to_string(std::max(frames_per_block_, kLeastQuantum)) + "/48000";
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, input_ ? "Capture" : "Playback", PW_KEY_APP_NAME,
        "Wendrel", PW_KEY_NODE_NAME, input_ ? "wendrel.capture" : "wendrel.playback", PW_KEY_NODE_LATENCY,
        latency.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    if (!target_.node.empty() && !target_.into_source)
      pw_properties_set(props, PW_KEY_TARGET_OBJECT, target_.node.c_str());
    if (target_.capture_sink) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    if (!pairing_.group.empty()) {
      pw_properties_set(props, PW_KEY_NODE_GROUP, pairing_.group.c_str());
      // Never linked to each other: the pair's own output is no input for it.
      pw_properties_set(props, PW_KEY_NODE_LINK_GROUP, pairing_.group.c_str());
    }
    stream_ = pw_stream_new(connection_->core(), input_ ? "Wendrel capture" : "Wendrel playback", props);
    if (!stream_) throw DeviceError("cannot make a PipeWire stream");
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &PipeWireStream::on_state_changed;
      e.process = &PipeWireStream::on_process;
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = SAMPLE_RATE;
    info.channels = static_cast<std::uint32_t>(channels_);
    if (channels_ == 1) info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    if (channels_ == 2) {
      info.position[0] = SPA_AUDIO_CHANNEL_FL;
      info.position[1] = SPA_AUDIO_CHANNEL_FR;
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(
        (target_.into_source ? 0 : PW_STREAM_FLAG_AUTOCONNECT) | PW_STREAM_FLAG_MAP_BUFFERS |
        PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT | (pairing_.triggered ? PW_STREAM_FLAG_TRIGGER : 0));
    if (pw_stream_connect(stream_, input_ ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0)
      fail_locked("cannot connect a PipeWire stream");
    if (target_.into_source) link_into_source_locked();
    check_link_locked();
  }

  void start() override {
    if (!stream_) throw DeviceError("the stream is closed");
    errored_.store(false);
    thread_.store(0);
    started_.store(true, std::memory_order_release);
  }

  void stop() override { started_.store(false, std::memory_order_release); }

  void close() override {
    started_.store(false);
    if (!stream_) return;
    LoopLock lock(connection_->loop());
    drop_links_locked();
    // Disconnecting waits for the data thread to leave the stream, so the callback's context may
    // go once it returns. Until then the data thread may still be in a process callback that
    // dequeues from stream_: it is cleared only after.
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }

  bool active() const override { return started_.load() && !errored_.load(); }
  bool failed() const override { return started_.load() && errored_.load(); }

  StreamPriority priority() const override { return data_thread_priority(thread_.load(std::memory_order_acquire), raised_); }

  pw_stream* raw() const { return stream_; }
  int channels() const { return channels_; }
  // Ended by the server (its node or the server went away), started or not.
  bool errored() const noexcept WENDREL_NONBLOCKING { return errored_.load(std::memory_order_acquire); }

 private:
  [[noreturn]] void fail_locked(const std::string& why) {
    drop_links_locked();
    pw_stream_destroy(stream_);
    stream_ = nullptr;
    throw DeviceError(why);
  }

  // The server ended the stream, or the connection went.
  bool ended_locked() const { return errored_.load() || connection_->lost(); }
  void fail_if_ended_locked() {
    if (ended_locked())
      fail_locked("the PipeWire stream failed" + (error_.empty() ? std::string() : ": " + error_));
  }

  // Links the stream's ports to the virtual source's inputs once both nodes show them: each input
  // of the source takes the stream's port of its place, or its first where the stream has fewer
  // (every channel of the stream plays the same). The links are the engine's own and go with
  // the stream, or with the engine's connection to the server.
  void link_into_source_locked() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLinkWait);
    std::uint32_t node = SPA_ID_INVALID, source = SPA_ID_INVALID;
    std::vector<std::uint32_t> outputs, inputs;
    const bool shown = wait_on_loop(connection_->loop(), deadline, [&] {
      if (ended_locked()) return true;
      node = pw_stream_get_node_id(stream_);
      const std::optional<std::uint32_t> named = connection_->node_named(target_.node);
      if (node == SPA_ID_INVALID || !named) return false;
      source = *named;
      outputs = connection_->ports(node, true);
      inputs = connection_->ports(source, false);
      return !outputs.empty() && !inputs.empty();
    });
    fail_if_ended_locked();
    if (!shown) fail_locked("cannot link the stream to " + target_.node + ": PipeWire shows no ports to link");
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const std::uint32_t output = outputs[i < outputs.size() ? i : 0];
      pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
      pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", node);
      pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", output);
      pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", source);
      pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inputs[i]);
      auto* link = static_cast<pw_proxy*>(pw_core_create_object(connection_->core(), "link-factory",
                                                                PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
                                                                &props->dict, 0));
      pw_properties_free(props);
      if (!link) fail_locked("cannot link the stream to " + target_.node);
      links_.push_back(link);
    }
  }

  void drop_links_locked() {
    for (pw_proxy* link : links_) pw_proxy_destroy(link);
    links_.clear();
  }

  // The session manager links the new node within milliseconds; where it linked it is checked
  // here, as a stream must never play or record anywhere but on the device the host chose.
  void check_link_locked() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLinkWait);
    std::vector<std::uint32_t> peers;
    const bool linked = wait_on_loop(connection_->loop(), deadline, [&] {
      if (ended_locked()) return true;
      const std::uint32_t node = pw_stream_get_node_id(stream_);
      if (node == SPA_ID_INVALID) return false;
      peers = connection_->peers(node, input_);
      return !peers.empty();
    });
    fail_if_ended_locked();
    if (!linked)
      fail_locked(target_.node.empty() ? "PipeWire linked the stream to no device"
                                       : "PipeWire did not link the stream to " + target_.node);
    if (target_.node.empty()) return;
    for (std::uint32_t peer : peers)
      if (connection_->node_name(peer) != target_.node)
        fail_locked("PipeWire linked the stream to " + connection_->node_name(peer) + " instead of " + target_.node);
  }

  static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto& s = *static_cast<PipeWireStream*>(data);
    // Without reconnecting, a stream whose node or server went away ends unconnected or in error.
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      if (error) s.error_ = error;
      s.errored_.store(true);
    }
    pw_thread_loop_signal(s.connection_->loop(), false);
  }

  // PipeWire's data thread, real-time: no allocation, no lock, no printing. Buffers are dequeued
  // and queued without waiting. A stream of a pair leaves its cycle to the pair.
  static void on_process(void* data) noexcept WENDREL_NONBLOCKING {
    auto& s = *static_cast<PipeWireStream*>(data);
    if (s.pairing_.process) {
      s.pairing_.process(s.pairing_.context);
      return;
    }
    WENDREL_UNCHECKED_EFFECTS_BEGIN
    pw_buffer* b = pw_stream_dequeue_buffer(s.stream_);
    WENDREL_UNCHECKED_EFFECTS_END
    if (!b) return;
    s.process(*b);
    WENDREL_UNCHECKED_EFFECTS_BEGIN
    pw_stream_queue_buffer(s.stream_, b);
    WENDREL_UNCHECKED_EFFECTS_END
  }

  void process(pw_buffer& b) noexcept WENDREL_NONBLOCKING {
    const bool running = started_.load(std::memory_order_acquire);
    if (running && thread_.load(std::memory_order_relaxed) == 0)
      thread_.store(current_thread_id(), std::memory_order_release);
    if (input_) {
      const CapturedBlock block = captured_block(*b.buffer, channels_);
      if (running && block.frames) in_(InputBlock{block.samples, channels_, block.frames, 0, 0.0});
      return;
    }
    const std::size_t frames = frames_to_play(b, channels_, mono_.size());
    if (!frames) return;
    float* out = static_cast<float*>(b.buffer->datas[0].data);
    if (running) {
      out_(OutputBlock{mono_.data(), frames, 0});
      for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels_; ++c) out[f * static_cast<std::size_t>(channels_) + static_cast<std::size_t>(c)] = mono_[f];
    } else {
      std::fill_n(out, frames * static_cast<std::size_t>(channels_), 0.0f);
    }
    set_played(*b.buffer, frames, channels_);
  }

  std::shared_ptr<Connection> connection_;
  const bool input_;
  const int channels_;
  const unsigned long frames_per_block_;
  const Target target_;
  InputCallback in_;
  OutputCallback out_;
  const Pairing pairing_;
  std::vector<float> mono_;  // made once: the callback fills one channel, spread over the others
  pw_stream* stream_ = nullptr;
  std::vector<pw_proxy*> links_;  // made by the stream itself (Target::into_source)
  spa_hook listener_{};
  std::string error_;  // on the loop's thread, read under its lock
  std::atomic<bool> started_{false};
  std::atomic<bool> errored_{false};
  std::atomic<ThreadId> thread_{0};
  mutable DataThreadRaise raised_;
};

}  // namespace wendrel::pipewire_backend
