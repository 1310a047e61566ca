#pragma once

// The voice path on PipeWire's own streams: one capture stream per microphone node that every
// reader of it shares, and the duplex that runs microphone and virtual microphone in one cycle.

#include <pipewire/pipewire.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/realtime.h"
#include "device/audio_device.h"
#include "device/pipewire/pipewire_connection.h"
#include "device/pipewire/pipewire_stream.h"

namespace wendrel::pipewire_backend {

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
    const CapturedBlock block = captured_block(*b.buffer, channels_);
    if (!block.frames) return;
    if (thread_.load(std::memory_order_relaxed) == 0) thread_.store(current_thread_id(), std::memory_order_release);
    for (auto& r : readers_) {
      Reader* reader = r.load(std::memory_order_seq_cst);
      if (reader && reader->started.load(std::memory_order_acquire))
        reader->callback(InputBlock{block.samples, channels_, block.frames, 0, 0.0});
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
      WENDREL_UNCHECKED_EFFECTS_BEGIN
      if (pw_buffer* out = pw_stream_dequeue_buffer(d.playback_->raw())) {
        d.process(CapturedBlock{}, *out, false);
        pw_stream_queue_buffer(d.playback_->raw(), out);
      }
      WENDREL_UNCHECKED_EFFECTS_END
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
      drained += captured_block(*in->buffer, d.in_channels_).frames;
      pw_stream_queue_buffer(tap.raw(), in);
      in = newer;
    }
    const CapturedBlock newest = in ? captured_block(*in->buffer, d.in_channels_) : CapturedBlock{};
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
      d.last_block_ = newest.frames;
    }
    d.dropped_ += std::max(drained, skipped);
    if (skipped) d.missed_ = true;
    // The same on the way out: a block still queued from a cycle that the stall doubled up would
    // stay one cycle of delay for good, so this cycle's block is left out and the queue drains.
    pw_time time{};
    const bool behind = pw_stream_get_time_n(d.playback_->raw(), &time, sizeof(time)) == 0 && time.queued > 0;
    pw_buffer* out = behind ? nullptr : pw_stream_dequeue_buffer(d.playback_->raw());
    WENDREL_UNCHECKED_EFFECTS_END
    if (behind) d.dropped_ += newest.frames;
    if (out) d.process(newest, *out, d.started_.load(std::memory_order_acquire));
    WENDREL_UNCHECKED_EFFECTS_BEGIN
    if (in) pw_stream_queue_buffer(tap.raw(), in);
    if (out) pw_stream_queue_buffer(d.playback_->raw(), out);
    WENDREL_UNCHECKED_EFFECTS_END
    tap.leave_cycle();
  }

  // One cycle's blocks: the callback's output, or silence while stopped. A microphone block that
  // is missing, or shorter than the cycle (the graph changed quanta), is heard as silence.
  void process(const CapturedBlock& block, pw_buffer& out, bool running) noexcept WENDREL_NONBLOCKING {
    const int out_channels = playback_->channels();
    const std::size_t frames = frames_to_play(out, out_channels, mono_.size());
    if (!frames) return;
    float* o = static_cast<float*>(out.buffer->datas[0].data);
    if (running) {
      const float* input = block.frames >= frames ? block.samples : silence_.data();
      if (thread_.load(std::memory_order_relaxed) == 0) thread_.store(current_thread_id(), std::memory_order_release);
      // A cycle the graph ran without this process left the virtual microphone with nothing: the
      // same dropout that a device flags as an output underflow.
      callback_(DuplexBlock{input, in_channels_, mono_.data(), frames, missed_ ? kOutputUnderflow : 0ul, dropped_});
      dropped_ = 0;
      missed_ = false;
      for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < out_channels; ++c)
          o[f * static_cast<std::size_t>(out_channels) + static_cast<std::size_t>(c)] = mono_[f];
    } else {
      std::fill_n(o, frames * static_cast<std::size_t>(out_channels), 0.0f);
    }
    set_played(*out.buffer, frames, out_channels);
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
  bool missed_ = false;      // the data thread's alone: the graph ran cycles without it since then
  std::uint64_t last_position_ = 0;  // the data thread's alone: the graph's position at the last cycle
  std::size_t last_block_ = 0;       // the data thread's alone: the microphone's block then, frames
  std::atomic<bool> resync_{true};   // set by a start: the next cycle takes the position afresh
};

}  // namespace wendrel::pipewire_backend
