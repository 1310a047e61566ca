#include "device/pipewire/audio_device_pipewire.h"

#include <pipewire/pipewire.h>
#include <sched.h>
#include <unistd.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#include <sanitizer/rtsan_interface.h>
#define WENDREL_RTSAN 1
#endif
#endif

#include "base/detached_thread.h"
#include "device/pipewire/pipewire_log.h"
#include "device/portaudio/audio_device_portaudio.h"
#include "device/sound_server.h"
#include "device/supervised_device.h"

namespace wendrel {
namespace {

// A host's call waits no longer than this for the server: connecting, and the session manager's
// link of a new stream (WirePlumber links within a few milliseconds).
constexpr double kAnswerWait = 0.5;
constexpr double kLinkWait = 0.8;

// The loop's lock, held for a scope. Every call on the connection's objects is made under it,
// from any thread but the loop's own.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    pw_init(nullptr, nullptr);
    // PipeWire prints its warnings on stderr, which belongs to the host.
    route_pipewire_log();
  });
}

// Waits on the loop (its lock held) until `done` or the deadline; true when done.
template <class Deadline, class Done>
bool wait_on_loop(pw_thread_loop* loop, Deadline deadline, Done done) {
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    timespec until{};
    pw_thread_loop_get_time(loop, &until, left.count());
    pw_thread_loop_timed_wait_full(loop, &until);
  }
  return true;
}

// One connection to the PipeWire server, with what its registry shows: node names and links, the
// two things a stream's check after linking needs.
class Connection {
 public:
  struct Link {
    std::uint32_t output_node = 0;
    std::uint32_t input_node = 0;
  };

  // Throws DeviceError when no server answers within `seconds`.
  static std::shared_ptr<Connection> open(double seconds) {
    init_pipewire_once();
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop_ = pw_thread_loop_new("wendrel-pw", nullptr);
    if (!c->loop_) throw DeviceError("cannot start PipeWire's loop");
    // client-rt.conf gives the data thread real-time priority where the system allows it.
    c->context_ = pw_context_new(pw_thread_loop_get_loop(c->loop_),
                                 pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!c->context_) throw DeviceError("cannot make a PipeWire context");
    if (pw_thread_loop_start(c->loop_) < 0) throw DeviceError("cannot start PipeWire's loop");
    LoopLock lock(c->loop_);
    c->core_ = pw_context_connect(c->context_, pw_properties_new(PW_KEY_REMOTE_INTENTION, "generic", nullptr), 0);
    if (!c->core_) throw DeviceError("no PipeWire server to connect to");
    static const pw_core_events core_events = {
        .version = PW_VERSION_CORE_EVENTS,
        .info = nullptr,
        .done = &Connection::on_done,
        .ping = nullptr,
        .error = &Connection::on_error,
        .remove_id = nullptr,
        .bound_id = nullptr,
        .add_mem = nullptr,
        .remove_mem = nullptr,
#if PW_VERSION_CORE_EVENTS >= 1
        .bound_props = nullptr,
#endif
    };
    pw_core_add_listener(c->core_, &c->core_listener_, &core_events, c.get());
    c->registry_ = pw_core_get_registry(c->core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registry_events = {
        .version = PW_VERSION_REGISTRY_EVENTS,
        .global = &Connection::on_global,
        .global_remove = &Connection::on_global_remove,
    };
    pw_registry_add_listener(c->registry_, &c->registry_listener_, &registry_events, c.get());
    if (!c->sync_locked(seconds)) throw DeviceError("the PipeWire server does not answer");
    return c;
  }

  ~Connection() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pw_thread_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }
  bool lost() const { return lost_.load(); }

  // A round trip: everything the server had announced before it has arrived. Loop lock held.
  bool sync_locked(double seconds) {
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    return wait_on_loop(loop_, deadline, [&] { return lost_.load() || done_seq_ >= seq; }) && !lost_.load();
  }

  // Loop lock held.
  std::optional<std::uint32_t> node_named(const std::string& name) const {
    for (const auto& [id, n] : nodes_)
      if (n == name) return id;
    return std::nullopt;
  }
  std::string node_name(std::uint32_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? std::string() : it->second;
  }
  // The nodes linked to `node` on its side of the graph (its outputs' peers for a playback
  // stream, its inputs' for a capture stream).
  std::vector<std::uint32_t> peers(std::uint32_t node, bool node_is_input) const {
    std::vector<std::uint32_t> out;
    for (const auto& [id, l] : links_) {
      if (node_is_input && l.input_node == node) out.push_back(l.output_node);
      if (!node_is_input && l.output_node == node) out.push_back(l.input_node);
    }
    return out;
  }

 private:
  Connection() = default;

  static void on_done(void* data, std::uint32_t id, int seq) {
    auto& c = *static_cast<Connection*>(data);
    if (id == PW_ID_CORE) c.done_seq_ = std::max(c.done_seq_, seq);
    pw_thread_loop_signal(c.loop_, false);
  }

  static void on_error(void* data, std::uint32_t id, int, int res, const char*) {
    auto& c = *static_cast<Connection*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) c.lost_.store(true);
    pw_thread_loop_signal(c.loop_, false);
  }

  static void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                        const spa_dict* props) {
    auto& c = *static_cast<Connection*>(data);
    if (!props) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
      c.nodes_[id] = name ? name : "";
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      const char* out = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
      const char* in = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
      if (out && in)
        c.links_[id] = Link{static_cast<std::uint32_t>(std::strtoul(out, nullptr, 10)),
                            static_cast<std::uint32_t>(std::strtoul(in, nullptr, 10))};
    }
    pw_thread_loop_signal(c.loop_, false);
  }

  static void on_global_remove(void* data, std::uint32_t id) {
    auto& c = *static_cast<Connection*>(data);
    c.nodes_.erase(id);
    c.links_.erase(id);
    pw_thread_loop_signal(c.loop_, false);
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook core_listener_{};
  spa_hook registry_listener_{};
  int done_seq_ = -1;
  std::atomic<bool> lost_{false};
  std::map<std::uint32_t, std::string> nodes_;
  std::map<std::uint32_t, Link> links_;
};

// The smallest cycle a stream asks the graph for. The graph runs every node at the smallest quantum
// any of them asks for, so the passthrough's 128 frames would take a desktop's whole graph, every
// application's streams, to 2.7 ms cycles; 256 frames (5.3 ms) is the one cycle of PipeWire's own
// loopback that the passthrough is measured against.
constexpr unsigned long kLeastQuantum = 256;

// The most frames one block of a playback stream may ask for: the graph's largest quantum.
constexpr std::size_t kMostFrames = 8192;

// What the data thread's scheduler gives it, read from another thread.
ThreadPriority priority_of(ThreadId thread) {
  if (thread == 0) return {};
  // PipeWire's RT module asks for SCHED_RESET_ON_FORK along with the class.
  const int policy = sched_getscheduler(static_cast<pid_t>(thread)) & ~SCHED_RESET_ON_FORK;
  sched_param param{};
  sched_getparam(static_cast<pid_t>(thread), &param);
  // A process that may not raise a thread itself had it raised by RealtimeKit, whether PipeWire's
  // RT module asked or the engine did.
  if (policy == SCHED_FIFO || policy == SCHED_RR)
    return {ThreadPriority::Kind::kRealtime,
            std::string(policy == SCHED_FIFO ? "SCHED_FIFO " : "SCHED_RR ") + std::to_string(param.sched_priority) +
                (may_set_realtime_directly() ? "" : " through RealtimeKit") + " (PipeWire's data thread)"};
  return {ThreadPriority::Kind::kNormal,
          "PipeWire's data thread runs at normal priority: PipeWire's RT module found no way to raise it "
          "(RealtimeKit, or RLIMIT_RTPRIO)"};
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
StreamPriority data_thread_priority(ThreadId thread, DataThreadRaise& raise) {
  StreamPriority p;
  p.priority = priority_of(thread);
  if (thread && p.priority.kind == ThreadPriority::Kind::kNormal) {
    std::lock_guard lock(raise.mutex);
    if (raise.thread != thread) {
      raise.thread = thread;
      raise.outcome = raise_audio_thread(thread);
    }
    p.priority = raise.outcome;
  }
  if (thread) p.threads.push_back(thread);
  return p;
}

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
    if (!target_.node.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target_.node.c_str());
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
    static const pw_stream_events paired_events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &PipeWireStream::on_state_changed;
      e.process = &PipeWireStream::on_paired_process;
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, pairing_.process ? &paired_events : &events, this);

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
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
        PW_STREAM_FLAG_DONT_RECONNECT | (pairing_.triggered ? PW_STREAM_FLAG_TRIGGER : 0));
    if (pw_stream_connect(stream_, input_ ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0)
      fail_locked("cannot connect a PipeWire stream");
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
    pw_stream_destroy(stream_);
    stream_ = nullptr;
    throw DeviceError(why);
  }

  // The session manager links the new node within milliseconds; where it linked it is checked
  // here, as a stream must never play or record anywhere but on the device the host chose.
  void check_link_locked() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLinkWait);
    std::vector<std::uint32_t> peers;
    const bool linked = wait_on_loop(connection_->loop(), deadline, [&] {
      if (errored_.load() || connection_->lost()) return true;
      const std::uint32_t node = pw_stream_get_node_id(stream_);
      if (node == SPA_ID_INVALID) return false;
      peers = connection_->peers(node, input_);
      return !peers.empty();
    });
    if (errored_.load() || connection_->lost())
      fail_locked("the PipeWire stream failed" + (error_.empty() ? std::string() : ": " + error_));
    if (!linked)
      fail_locked(target_.node.empty() ? "PipeWire linked the stream to no device"
                                       : "PipeWire did not link the stream to " + target_.node);
    if (target_.node.empty()) return;
    for (std::uint32_t peer : peers)
      if (connection_->node_name(peer) != target_.node)
        fail_locked("PipeWire linked the stream to " + connection_->node_name(peer) + " instead of " + target_.node);
  }

  static void on_paired_process(void* data) noexcept WENDREL_NONBLOCKING {
    auto& s = *static_cast<PipeWireStream*>(data);
    s.pairing_.process(s.pairing_.context);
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
  // and queued without waiting.
  static void on_process(void* data) noexcept WENDREL_NONBLOCKING {
    auto& s = *static_cast<PipeWireStream*>(data);
    WENDREL_UNCHECKED_EFFECTS_BEGIN
    pw_buffer* b = pw_stream_dequeue_buffer(s.stream_);
    WENDREL_UNCHECKED_EFFECTS_END
    if (!b) return;
    s.process(*b->buffer, b->requested);
    WENDREL_UNCHECKED_EFFECTS_BEGIN
    pw_stream_queue_buffer(s.stream_, b);
    WENDREL_UNCHECKED_EFFECTS_END
  }

  void process(spa_buffer& buffer, std::uint64_t requested) noexcept WENDREL_NONBLOCKING {
    spa_data& d = buffer.datas[0];
    const std::size_t stride = sizeof(float) * static_cast<std::size_t>(channels_);
    if (!d.data || !d.chunk) return;
    const bool running = started_.load(std::memory_order_acquire);
    if (running && thread_.load(std::memory_order_relaxed) == 0)
      thread_.store(current_thread_id(), std::memory_order_release);
    if (input_) {
      const std::size_t offset = std::min<std::size_t>(d.chunk->offset, d.maxsize);
      const std::size_t frames = std::min<std::size_t>(d.chunk->size, d.maxsize - offset) / stride;
      if (running && frames)
        in_(InputBlock{reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset), channels_,
                       frames, 0, 0.0});
      return;
    }
    std::size_t frames = std::min<std::size_t>(d.maxsize / stride, mono_.size());
    if (requested) frames = std::min<std::size_t>(frames, requested);
    float* out = static_cast<float*>(d.data);
    if (running) {
      out_(OutputBlock{mono_.data(), frames, 0});
      for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels_; ++c) out[f * static_cast<std::size_t>(channels_) + static_cast<std::size_t>(c)] = mono_[f];
    } else {
      std::fill_n(out, frames * static_cast<std::size_t>(channels_), 0.0f);
    }
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(stride);
    d.chunk->size = static_cast<std::uint32_t>(frames * stride);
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
  spa_hook listener_{};
  std::string error_;  // on the loop's thread, read under its lock
  std::atomic<bool> started_{false};
  std::atomic<bool> errored_{false};
  std::atomic<ThreadId> thread_{0};
  mutable DataThreadRaise raised_;
};

class PipeWireDuplex;

// The one capture stream of a microphone node. Everything the process records of that node takes
// its blocks from here: the ring's input stream and the passthrough's duplex, so the server
// records the microphone once and the graph has one node less to run each cycle. The stream is in
// a node.group of its own from the start, so a duplex's playback stream can join it later and run
// in its cycle.
class MicrophoneTap {
 public:
  static constexpr int kMostReaders = 4;

  // An input stream's share of the tap: its callback, and whether it runs.
  struct Reader {
    InputCallback callback;
    std::atomic<bool> started{false};
  };

  MicrophoneTap(std::shared_ptr<Connection> connection, PipeWireStream::Target target, int channels,
                unsigned long frames_per_block)
      : key_(key_of(target, channels)), channels_(std::max(1, channels)), connection_(connection) {
    static std::atomic<unsigned> taps{0};
    const std::string group = "wendrel-voice-" + std::to_string(::getpid()) + "-" + std::to_string(taps++);
    capture_ = std::make_shared<PipeWireStream>(std::move(connection), true, channels_, frames_per_block,
                                                std::move(target), InputCallback{}, OutputCallback{},
                                                Pairing{group, false, &MicrophoneTap::on_capture, this});
    group_ = group;
  }
  ~MicrophoneTap() { capture_->close(); }
  MicrophoneTap(const MicrophoneTap&) = delete;
  MicrophoneTap& operator=(const MicrophoneTap&) = delete;

  // Throws DeviceError.
  void connect() {
    capture_->connect();
    capture_->start();
  }

  static std::string key_of(const PipeWireStream::Target& target, int channels) {
    return target.node + (target.capture_sink ? "|monitor|" : "|") + std::to_string(std::max(1, channels));
  }
  const std::string& key() const { return key_; }
  const std::string& group() const { return group_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }
  int channels() const { return channels_; }
  pw_stream* raw() const { return capture_->raw(); }
  // The node or the server went away: the tap records nothing more, and a new one is needed.
  bool failed() const { return capture_->errored(); }
  ThreadId thread() const { return thread_.load(std::memory_order_acquire); }

  // False when every reader's place is taken.
  bool attach(Reader& reader) {
    std::lock_guard lock(attach_mutex_);
    for (auto& r : readers_) {
      if (r.load() == nullptr) {
        r.store(&reader);
        return true;
      }
    }
    return false;
  }
  // Once it returns, the data thread no longer calls the reader.
  void detach(Reader& reader) {
    {
      std::lock_guard lock(attach_mutex_);
      for (auto& r : readers_)
        if (r.load() == &reader) r.store(nullptr);
    }
    wait_for_cycle_to_end();
  }
  // False when a duplex already takes this tap's blocks.
  bool attach(PipeWireDuplex& duplex) {
    std::lock_guard lock(attach_mutex_);
    PipeWireDuplex* none = nullptr;
    return duplex_.compare_exchange_strong(none, &duplex);
  }
  void detach(PipeWireDuplex& duplex) {
    {
      std::lock_guard lock(attach_mutex_);
      PipeWireDuplex* attached = &duplex;
      duplex_.compare_exchange_strong(attached, nullptr);
    }
    wait_for_cycle_to_end();
  }
  bool serves(const PipeWireDuplex& duplex) const noexcept WENDREL_NONBLOCKING {
    return duplex_.load(std::memory_order_seq_cst) == &duplex;
  }
  bool has_duplex() const { return duplex_.load() != nullptr; }
  bool has_room() const {
    return std::any_of(std::begin(readers_), std::end(readers_), [](const auto& r) { return r.load() == nullptr; });
  }

  // The data thread enters the tap's state only between these two, so a detach can tell when it
  // has left it.
  void enter_cycle() noexcept WENDREL_NONBLOCKING { in_cycle_.fetch_add(1, std::memory_order_seq_cst); }
  void leave_cycle() noexcept WENDREL_NONBLOCKING { in_cycle_.fetch_sub(1, std::memory_order_seq_cst); }

  // Gives one captured block to every reader that runs. Data thread, between enter and leave.
  void deliver(const pw_buffer& b) noexcept WENDREL_NONBLOCKING {
    const spa_data& d = b.buffer->datas[0];
    if (!d.data || !d.chunk) return;
    if (thread_.load(std::memory_order_relaxed) == 0) thread_.store(current_thread_id(), std::memory_order_release);
    const std::size_t stride = sizeof(float) * static_cast<std::size_t>(channels_);
    const std::size_t offset = std::min<std::size_t>(d.chunk->offset, d.maxsize);
    const std::size_t frames = std::min<std::size_t>(d.chunk->size, d.maxsize - offset) / stride;
    if (!frames) return;
    const auto* samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset);
    for (auto& r : readers_) {
      Reader* reader = r.load(std::memory_order_seq_cst);
      if (reader && reader->started.load(std::memory_order_acquire))
        reader->callback(InputBlock{samples, channels_, frames, 0, 0.0});
    }
  }

 private:
  // Seq_cst on both sides: either the data thread counted itself in before the pointer was
  // cleared (and the wait sees it), or it reads the cleared pointer.
  void wait_for_cycle_to_end() const {
    while (in_cycle_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }

  static void on_capture(void* data) noexcept WENDREL_NONBLOCKING;

  const std::string key_;
  const int channels_;
  const std::shared_ptr<Connection> connection_;
  std::string group_;
  std::shared_ptr<PipeWireStream> capture_;
  std::mutex attach_mutex_;  // attaches and detaches, one at a time
  std::atomic<Reader*> readers_[kMostReaders] = {};
  std::atomic<PipeWireDuplex*> duplex_{nullptr};
  std::atomic<int> in_cycle_{0};
  std::atomic<ThreadId> thread_{0};
};

// An input stream on a microphone node: a reader of its tap.
class TapInput : public AudioStream {
 public:
  TapInput(std::shared_ptr<MicrophoneTap> tap, InputCallback callback) : tap_(std::move(tap)) {
    reader_.callback = std::move(callback);
  }
  ~TapInput() override { close(); }

  // False when the tap has no room for one more.
  bool attach() { return tap_->attach(reader_); }

  void start() override {
    if (!tap_) throw DeviceError("the stream is closed");
    reader_.started.store(true, std::memory_order_release);
  }
  void stop() override { reader_.started.store(false, std::memory_order_release); }
  void close() override {
    reader_.started.store(false);
    if (!tap_) return;
    tap_->detach(reader_);
    tap_.reset();
  }
  bool active() const override { return reader_.started.load() && tap_ && !tap_->failed(); }
  bool failed() const override { return reader_.started.load() && tap_ && tap_->failed(); }
  StreamPriority priority() const override { return data_thread_priority(tap_ ? tap_->thread() : 0, raised_); }

 private:
  std::shared_ptr<MicrophoneTap> tap_;
  MicrophoneTap::Reader reader_;
  mutable DataThreadRaise raised_;
};

// The microphone and the virtual microphone in one graph cycle, as PipeWire's own loopback does it:
// two streams in one node.group, so one driver runs both on one clock, and the playback stream
// triggered from the capture's process, so the block that came in this cycle goes out in it. One
// callback sees both blocks; nothing sits between them.
class PipeWireDuplex : public AudioStream {
 public:
  PipeWireDuplex(std::shared_ptr<Connection> connection, const DuplexStreamParams& params,
                 std::shared_ptr<MicrophoneTap> tap, PipeWireStream::Target output, DuplexCallback callback)
      : callback_(std::move(callback)),
        in_channels_(tap->channels()),
        silence_(kMostFrames * static_cast<std::size_t>(tap->channels())),
        mono_(kMostFrames),
        tap_(std::move(tap)) {
    playback_ = std::make_shared<PipeWireStream>(std::move(connection), false, params.output_channels,
                                                 params.frames_per_block, std::move(output), InputCallback{},
                                                 OutputCallback{},
                                                 Pairing{tap_->group(), true, &PipeWireDuplex::on_playback, this});
  }
  ~PipeWireDuplex() override { close(); }

  // Joins the tap's group, then takes its blocks: from here on the tap's cycle triggers this one.
  // Throws DeviceError, also when another duplex took the tap meanwhile.
  void connect() {
    playback_->connect();
    if (!tap_->attach(*this)) throw DeviceError("the microphone's stream serves another duplex");
  }

  // The playback stream, read by the tap's data thread: a failed one is never triggered.
  bool playback_failed() const noexcept WENDREL_NONBLOCKING { return playback_->errored(); }
  pw_stream* playback() const noexcept { return playback_->raw(); }

  void start() override {
    thread_.store(0);
    resync_.store(true);
    if (!tap_) throw DeviceError("the stream is closed");
    playback_->start();
    started_.store(true, std::memory_order_release);
  }
  void stop() override {
    started_.store(false, std::memory_order_release);
    playback_->stop();
  }
  // The tap lets go of the duplex first, so nothing triggers the playback stream while it goes.
  void close() override {
    started_.store(false);
    if (!tap_) return;
    tap_->detach(*this);
    playback_->close();
    tap_.reset();
  }
  bool active() const override { return started_.load() && tap_ && !tap_->failed() && playback_->active(); }
  bool failed() const override { return started_.load() && tap_ && (tap_->failed() || playback_->failed()); }
  StreamPriority priority() const override {
    return data_thread_priority(thread_.load(std::memory_order_acquire), raised_);
  }

 private:
  // The cycle's one callback: this cycle's microphone block in, the virtual microphone's out.
  static void on_playback(void* data) noexcept WENDREL_NONBLOCKING {
    auto& d = *static_cast<PipeWireDuplex*>(data);
    MicrophoneTap& tap = *d.tap_;
    tap.enter_cycle();
    if (!tap.serves(d)) {
      // Let go of while a trigger was on its way: the tap takes its blocks again.
      d.silence_cycle();
      tap.leave_cycle();
      return;
    }
    WENDREL_UNCHECKED_EFFECTS_BEGIN
    // One block a cycle comes in while the process keeps up. Blocks that piled up while it stood
    // still (a frozen process, a late data thread) are what the stall left behind: the ring's
    // readers take every one, the passthrough only the newest, so its delay is one cycle again at
    // once, not for good.
    pw_buffer* in = pw_stream_dequeue_buffer(tap.raw());
    std::size_t drained = 0;
    while (in) {
      tap.deliver(*in);
      pw_buffer* newer = pw_stream_dequeue_buffer(tap.raw());
      if (!newer) break;
      drained += d.frames_in(*in);
      pw_stream_queue_buffer(tap.raw(), in);
      in = newer;
    }
    // Cycles the graph ran without this process (frozen, or its data thread held up) are time
    // the game heard nothing of the microphone: the graph's position moved on by more than one
    // block since the last cycle. Of those cycles only the blocks still queued were drained above,
    // so the stall counts as the larger of the two.
    pw_time clock{};
    std::size_t skipped = 0;
    if (pw_stream_get_time_n(tap.raw(), &clock, sizeof(clock)) == 0 && clock.rate.denom > 0) {
      const auto position = static_cast<std::uint64_t>(
          static_cast<double>(clock.ticks) * clock.rate.num * SAMPLE_RATE / clock.rate.denom);
      if (!d.resync_.exchange(false, std::memory_order_relaxed) && d.last_block_ > 0 &&
          position > d.last_position_ + d.last_block_)
        skipped = static_cast<std::size_t>(position - d.last_position_ - d.last_block_);
      d.last_position_ = position;
      d.last_block_ = in ? d.frames_in(*in) : 0;
    }
    d.dropped_ += std::max(drained, skipped);
    // The same on the way out: a block still queued from a cycle that the stall doubled up would
    // stay one cycle of delay for good, so this cycle's block is left out and the queue drains.
    pw_time time{};
    const bool behind = pw_stream_get_time_n(d.playback_->raw(), &time, sizeof(time)) == 0 && time.queued > 0;
    pw_buffer* out = behind ? nullptr : pw_stream_dequeue_buffer(d.playback_->raw());
    WENDREL_UNCHECKED_EFFECTS_END
    if (behind && in) d.dropped_ += d.frames_in(*in);
    if (out) d.process(in, *out);
    WENDREL_UNCHECKED_EFFECTS_BEGIN
    if (in) pw_stream_queue_buffer(tap.raw(), in);
    if (out) pw_stream_queue_buffer(d.playback_->raw(), out);
    WENDREL_UNCHECKED_EFFECTS_END
    tap.leave_cycle();
  }

  // A cycle that goes out silent.
  void silence_cycle() noexcept WENDREL_NONBLOCKING {
    WENDREL_UNCHECKED_EFFECTS_BEGIN
    pw_buffer* out = pw_stream_dequeue_buffer(playback_->raw());
    WENDREL_UNCHECKED_EFFECTS_END
    if (!out) return;
    spa_data& od = out->buffer->datas[0];
    if (od.data && od.chunk) {
      const std::size_t stride = sizeof(float) * static_cast<std::size_t>(playback_->channels());
      std::size_t frames = od.maxsize / stride;
      if (out->requested) frames = std::min<std::size_t>(frames, out->requested);
      std::fill_n(static_cast<float*>(od.data), frames * static_cast<std::size_t>(playback_->channels()), 0.0f);
      od.chunk->offset = 0;
      od.chunk->stride = static_cast<std::int32_t>(stride);
      od.chunk->size = static_cast<std::uint32_t>(frames * stride);
    }
    WENDREL_UNCHECKED_EFFECTS_BEGIN
    pw_stream_queue_buffer(playback_->raw(), out);
    WENDREL_UNCHECKED_EFFECTS_END
  }

  std::size_t frames_in(const pw_buffer& b) const noexcept WENDREL_NONBLOCKING {
    const spa_data& d = b.buffer->datas[0];
    return d.chunk ? d.chunk->size / (sizeof(float) * static_cast<std::size_t>(in_channels_)) : 0;
  }

  void process(pw_buffer* in, pw_buffer& out) noexcept WENDREL_NONBLOCKING {
    spa_data& od = out.buffer->datas[0];
    const int out_channels = playback_->channels();
    const std::size_t out_stride = sizeof(float) * static_cast<std::size_t>(out_channels);
    if (!od.data || !od.chunk) return;
    std::size_t frames = std::min<std::size_t>(od.maxsize / out_stride, mono_.size());
    if (out.requested) frames = std::min<std::size_t>(frames, out.requested);
    const float* input = silence_.data();
    if (in && in->buffer->datas[0].data && in->buffer->datas[0].chunk) {
      const spa_data& id = in->buffer->datas[0];
      const std::size_t in_stride = sizeof(float) * static_cast<std::size_t>(in_channels_);
      const std::size_t offset = std::min<std::size_t>(id.chunk->offset, id.maxsize);
      const std::size_t got = std::min<std::size_t>(id.chunk->size, id.maxsize - offset) / in_stride;
      // One clock: the two blocks are the same size but for a cycle the graph changed quanta.
      if (got >= frames) input = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(id.data) + offset);
    }
    float* o = static_cast<float*>(od.data);
    if (started_.load(std::memory_order_acquire)) {
      if (thread_.load(std::memory_order_relaxed) == 0) thread_.store(current_thread_id(), std::memory_order_release);
      callback_(DuplexBlock{input, in_channels_, mono_.data(), frames, 0, dropped_});
      dropped_ = 0;
      for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < out_channels; ++c)
          o[f * static_cast<std::size_t>(out_channels) + static_cast<std::size_t>(c)] = mono_[f];
    } else {
      std::fill_n(o, frames * static_cast<std::size_t>(out_channels), 0.0f);
    }
    od.chunk->offset = 0;
    od.chunk->stride = static_cast<std::int32_t>(out_stride);
    od.chunk->size = static_cast<std::uint32_t>(frames * out_stride);
    // The stream sums the sizes of the buffers still queued: frames waiting to go out.
    out.size = frames;
  }

  DuplexCallback callback_;
  const int in_channels_;
  std::vector<float> silence_;  // made once, for a cycle whose microphone block is missing
  std::vector<float> mono_;
  std::shared_ptr<MicrophoneTap> tap_;
  std::shared_ptr<PipeWireStream> playback_;
  std::atomic<bool> started_{false};
  std::atomic<ThreadId> thread_{0};
  mutable DataThreadRaise raised_;
  std::size_t dropped_ = 0;  // the data thread's alone: dropped since the last block went out
  std::uint64_t last_position_ = 0;  // the data thread's alone: the graph's position at the last cycle
  std::size_t last_block_ = 0;       // the data thread's alone: the microphone's block then, frames
  std::atomic<bool> resync_{true};   // set by a start: the next cycle takes the position afresh
};

// The tap's cycle. With a duplex attached, its playback stream is triggered and takes the blocks
// in its own process, in this cycle; without one (or with one whose virtual microphone went away,
// which must not stop the ring), the readers take them here.
void MicrophoneTap::on_capture(void* data) noexcept WENDREL_NONBLOCKING {
  auto& tap = *static_cast<MicrophoneTap*>(data);
  tap.enter_cycle();
  PipeWireDuplex* duplex = tap.duplex_.load(std::memory_order_seq_cst);
  WENDREL_UNCHECKED_EFFECTS_BEGIN
  if (duplex && !duplex->playback_failed()) {
#ifdef WENDREL_RTSAN
    // Waking the playback node is a write to its eventfd, which never blocks: the way the
    // server's own data threads hand a cycle on from node to node.
    __rtsan::ScopedDisabler server_wake;
#endif
    pw_stream_trigger_process(duplex->playback());
  } else {
    while (pw_buffer* b = pw_stream_dequeue_buffer(tap.raw())) {
      tap.deliver(*b);
      pw_stream_queue_buffer(tap.raw(), b);
    }
  }
  WENDREL_UNCHECKED_EFFECTS_END
  tap.leave_cycle();
}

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
  // to it. Without one, the open goes to PortAudio, which says why the server cannot be reached.
  bool pipewire_serves() {
    if (!where_pipewire_serves_) return true;
    std::lock_guard lock(serves_mutex_);
    if (!serves_) {
      const std::shared_ptr<SoundServer> server = sound_server();
      if (!server || !server->connected()) return false;
      try {
        serves_ = server->product(0.0).find("PipeWire") != std::string::npos;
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
