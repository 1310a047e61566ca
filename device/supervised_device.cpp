#include "device/supervised_device.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/call_thread.h"

namespace wendrel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The control thread's own calls end when the wrapped layer's calls do (each within its deadline);
// this only guards against a layer without deadlines.
constexpr CallThread::Seconds kControlDeadline{60.0};
// A control thread inside one call for longer than this is taken as stuck in a driver: requests
// then return at once instead of waiting their turn.
constexpr auto kStuck = std::chrono::milliseconds(50);

// Between the wrapped layer's stream and the engine's callback. A stream left behind after a call
// on it overran may still call it from a thread nobody can stop, while a new stream calls the same
// engine callback: once shut, the gate lets no call through, and shutting waits until the call in
// flight has left (it runs for one block).
template <class Block>
struct Gate {
  explicit Gate(BlockCallback<Block> t) : target(std::move(t)) {}

  static void silence(const InputBlock&) noexcept WENDREL_NONBLOCKING {}
  static void silence(const DuplexBlock& block) noexcept WENDREL_NONBLOCKING {
    std::fill_n(block.output, block.frames, 0.0f);
  }
  static void silence(const OutputBlock& block) noexcept WENDREL_NONBLOCKING {
    std::fill_n(block.output, block.frames, 0.0f);
  }

  static void forward(void* context, const Block& block) noexcept WENDREL_NONBLOCKING {
    auto& gate = *static_cast<Gate*>(context);
    gate.inside.fetch_add(1);
    if (gate.open.load())
      gate.target(block);
    else
      silence(block);
    gate.inside.fetch_sub(1);
  }

  void shut() {
    open.store(false);
    const auto until = SteadyClock::now() + std::chrono::milliseconds(100);
    while (inside.load() != 0 && SteadyClock::now() < until) std::this_thread::yield();
  }

  BlockCallback<Block> target;
  std::atomic<bool> open{true};
  std::atomic<int> inside{0};
};

template <class Block>
BlockCallback<Block> gated(const std::shared_ptr<Gate<Block>>& gate) {
  return {&Gate<Block>::forward, gate.get(), gate};
}

// A duplex stream's output alone: each output block goes through the duplex's callback with
// silence for its input, so what the callback adds of its own (the clips mixed into the virtual
// microphone) is still heard while the input device is away.
struct OutputAlone {
  // The most frames of one block: a PipeWire graph's largest quantum.
  static constexpr std::size_t kMostFrames = 8192;

  OutputAlone(DuplexCallback t, int channels)
      : target(std::move(t)), in_channels(std::max(1, channels)), silence(kMostFrames * static_cast<std::size_t>(in_channels), 0.0f) {}

  static void forward(void* context, const OutputBlock& block) noexcept WENDREL_NONBLOCKING {
    auto& alone = *static_cast<OutputAlone*>(context);
    const unsigned long frames = std::min<unsigned long>(block.frames, kMostFrames);
    alone.target(DuplexBlock{alone.silence.data(), alone.in_channels, block.output, frames, block.status});
    std::fill(block.output + frames, block.output + block.frames, 0.0f);
  }

  DuplexCallback target;
  const int in_channels;
  const std::vector<float> silence;  // made once
};

// One device of a stream, as the engine named it and as it can be found again.
struct Endpoint {
  DeviceIndex given;
  bool input = false;
  DeviceIdentity identity;
};

enum class Want { kStopped, kRunning, kClosed };

// A stream of the engine's, kept across the wrapped layer's streams. `inner` and `shut` change on
// the control thread only, under the supervisor's mutex; other threads read them under it.
struct Kept {
  enum class Kind { kInput, kDuplex, kOutput };
  Kind kind = Kind::kInput;
  InputStreamParams input_params;
  InputCallback input_callback;
  DuplexStreamParams duplex_params;
  DuplexCallback duplex_callback;
  OutputStreamParams output_params;
  OutputCallback output_callback;
  std::vector<Endpoint> endpoints;

  Want want = Want::kStopped;
  StreamHandle inner;          // null while its device is away
  std::function<void()> shut;  // shuts the gate of `inner`
  // A duplex stream's output alone (OutputAlone), while it is lost for its input device only.
  StreamHandle alone;
  std::function<void()> alone_shut;
  bool lost = false;
  std::vector<bool> blamed;  // the endpoints whose absence (or failure) lost it
  SteadyClock::time_point next_try{};
  bool failure_reported = false;
  // Lost while the server did not report its devices (it went away before it was ever reached):
  // opened again as soon as it reports them all, not at the next retry.
  bool lost_unreported = false;
  // Its last start failed (the device went away during it): it is opened again like a stream that
  // ended by itself, or it would stay stopped for good while the engine wants it running.
  bool start_failed = false;
  // The sound server's connection it was opened under (0: none known). A stream opened just
  // before the server went away waits in its start for a server that never answers.
  std::uint64_t opened_on = 0;
};

// A device the engine watches, with the state of its reports.
struct Role {
  WatchedDevice device;
  DeviceIdentity identity;
  bool seen = false;       // it was there since it is watched: a device never there is never lost
  bool lost = false;       // its loss is reported, its return not yet
  bool restarted = false;  // a stream of it was opened again since
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  Supervisor(std::shared_ptr<AudioDevice> inner, std::shared_ptr<DeviceDirectory> directory,
             std::shared_ptr<SoundServer> server, SupervisionTimes times)
      : inner_(std::move(inner)), directory_(std::move(directory)), server_(std::move(server)), times_(times) {}

  AudioDevice& inner() { return *inner_; }

  std::uint64_t connection_now() { return server_ && server_->connected() ? server_->connections() : 0; }
  DeviceDirectory& directory() { return *directory_; }

  std::shared_ptr<Kept> keep(std::shared_ptr<Kept> kept, StreamHandle inner, std::function<void()> shut) {
    for (const Endpoint& e : kept->endpoints) presence(e.identity.place);  // notes a server that answers
    {
      std::lock_guard lock(mutex_);
      kept->inner = std::move(inner);
      kept->shut = std::move(shut);
      kept->blamed.assign(kept->endpoints.size(), false);
      streams_.push_back(kept);
    }
    start();
    return kept;
  }

  std::vector<Endpoint> endpoints(std::initializer_list<std::pair<DeviceIndex, bool>> devices) {
    std::vector<Endpoint> out;
    for (auto [device, input] : devices) out.push_back({device, input, directory_->identify(device, input)});
    return out;
  }

  // --- the engine's requests ---

  void request(const std::shared_ptr<Kept>& kept, Want want) {
    StreamHandle inner;
    bool alone;
    {
      std::lock_guard lock(mutex_);
      if (kept->want == Want::kClosed) {
        if (want == Want::kClosed) return;
        throw DeviceError("the stream is closed");
      }
      kept->want = want;
      inner = kept->inner;
      alone = kept->alone != nullptr;
      if (!inner && !alone && want == Want::kClosed) {
        forget_locked(kept);
        return;
      }
    }
    if (!inner && !alone) return;  // away: it starts (or stays stopped) when its device is back
    auto error = std::make_shared<std::exception_ptr>();
    const bool ended = control_.post(
        kControlDeadline,
        [self = shared_from_this(), kept, want, error] {
          try {
            self->carry_out(kept, want);
          } catch (...) {
            *error = std::current_exception();
          }
        },
        responsive() ? times_.request : std::chrono::milliseconds(0));
    if (ended && *error) std::rethrow_exception(*error);
  }

  bool active(const std::shared_ptr<Kept>& kept) {
    StreamHandle inner;
    {
      std::lock_guard lock(mutex_);
      inner = kept->inner;
    }
    return inner && inner->active();
  }

  StreamPriority priority(const std::shared_ptr<Kept>& kept) {
    StreamHandle inner;
    {
      std::lock_guard lock(mutex_);
      inner = kept->inner;
    }
    return inner ? inner->priority() : StreamPriority{};
  }

  // --- watched devices and plays ---

  void watch(std::vector<WatchedDevice> devices, DeviceEventListener listener) {
    std::vector<Role> roles;
    for (WatchedDevice& d : devices) {
      try {
        Role role{d, directory_->identify(d.device, d.input)};
        // A server that went away a moment ago still had the device: it is lost, not never there.
        role.seen = presence(role.identity.place) != false || (server_ && server_->unreachable());
        roles.push_back(std::move(role));
      } catch (const DeviceError&) {
        // A device that is not listed cannot be watched; its stream fails on its own.
      }
    }
    const bool any = !roles.empty();
    {
      std::lock_guard lock(mutex_);
      roles_ = std::move(roles);
      listener_ = std::move(listener);
    }
    if (any) start();
  }

  // Throws when the device is known to be away: a play there would only fail, or (PortAudio on a
  // vanished ALSA device) never start.
  void check_playable(DeviceIndex device) {
    if (!server_) return;
    DeviceIdentity identity;
    try {
      identity = identity_of(device, false);
    } catch (const DeviceError&) {
      return;  // the wrapped layer says what is wrong with the index
    }
    if (presence(identity.place) == false)
      throw DeviceError("cannot play on " + device_label(device) + ": the device is gone (waiting for it to come back)");
  }

  void forget_identities() {
    std::lock_guard lock(mutex_);
    identities_.clear();
  }

 private:
  DeviceIdentity identity_of(DeviceIndex device, bool input) {
    const auto key = std::make_pair(device, input);
    {
      std::lock_guard lock(mutex_);
      if (auto it = identities_.find(key); it != identities_.end()) return it->second;
    }
    DeviceIdentity identity = directory_->identify(device, input);
    std::lock_guard lock(mutex_);
    identities_[key] = identity;
    return identity;
  }

  // Whether a device is there: nullopt when nobody reports it (no server, a device the server does
  // not keep, or a server never reached).
  std::optional<bool> presence(const ServerPlace& place) {
    if (!server_ || place.kind == ServerPlace::Kind::kNone) return std::nullopt;
    if (server_->connected()) {
      server_seen_.store(true);
      return server_->present(place);
    }
    // A server that went away before it was ever reached (killed during the engine's start) takes
    // its devices with it as much as one that was.
    if (!server_seen_.load() && !server_->unreachable()) return std::nullopt;
    return false;
  }

  bool responsive() const {
    const auto since = busy_since_.load();
    return since == 0 || SteadyClock::now().time_since_epoch().count() - since <
                             std::chrono::duration_cast<SteadyClock::duration>(kStuck).count();
  }

  // Precondition: mutex_ is held.
  void forget_locked(const std::shared_ptr<Kept>& kept) { std::erase(streams_, kept); }

  // --- on the control thread ---

  struct Busy {
    explicit Busy(std::atomic<SteadyClock::rep>& s) : since(s) { since.store(SteadyClock::now().time_since_epoch().count()); }
    ~Busy() { since.store(0); }
    std::atomic<SteadyClock::rep>& since;
  };

  void carry_out(const std::shared_ptr<Kept>& kept, Want want) {
    Busy busy(busy_since_);
    StreamHandle inner;
    StreamHandle alone;
    {
      std::lock_guard lock(mutex_);
      inner = kept->inner;
      alone = kept->alone;
    }
    if (alone && want != Want::kClosed) {
      try {
        if (want == Want::kRunning)
          alone->start();
        else
          alone->stop();
      } catch (const std::exception&) {
        release_alone(kept);  // looked at again with the stream
      }
    }
    if (want == Want::kClosed) {
      release_alone(kept);
      release(kept);
      std::lock_guard lock(mutex_);
      forget_locked(kept);
      return;
    }
    if (!inner) return;
    if (want != Want::kRunning) {
      inner->stop();
      return;
    }
    if (outlived_its_connection(*kept)) {
      // Its start would wait out the call's deadline (the device layer's pulse plugin waits for a
      // server that is gone), and so would every start queued behind it: it is opened again
      // instead, as a stream whose start failed.
      std::lock_guard lock(mutex_);
      if (kept->inner == inner) kept->start_failed = true;
      return;
    }
    try {
      inner->start();
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (kept->inner == inner) kept->start_failed = true;
      throw;
    }
  }

  bool outlived_its_connection(const Kept& kept) {
    return kept.opened_on != 0 && server_ && (!server_->connected() || server_->connections() != kept.opened_on);
  }

  // Closes the wrapped stream; a close that overran leaves it behind.
  void release(const std::shared_ptr<Kept>& kept) {
    StreamHandle inner;
    std::function<void()> shut;
    {
      std::lock_guard lock(mutex_);
      inner = std::exchange(kept->inner, nullptr);
      shut = std::exchange(kept->shut, nullptr);
    }
    if (shut) shut();
    if (!inner) return;
    try {
      inner->close();
    } catch (const CallOverran& e) {
      report_abandoned(*kept, e.what());
    } catch (const std::exception&) {
    }
  }

  void release_alone(const std::shared_ptr<Kept>& kept) {
    StreamHandle alone;
    std::function<void()> shut;
    {
      std::lock_guard lock(mutex_);
      alone = std::exchange(kept->alone, nullptr);
      shut = std::exchange(kept->alone_shut, nullptr);
    }
    if (shut) shut();
    if (!alone) return;
    try {
      alone->close();
    } catch (const std::exception&) {
    }
  }

  // While a duplex stream is lost for its input device alone, its output runs on by itself; once
  // the input is back, or the output goes too, that ends.
  void keep_output_alone(const std::shared_ptr<Kept>& kept, const std::vector<std::optional<bool>>& there) {
    const bool wanted = there[0] == false && there[1] == true;
    Want want;
    bool running;
    {
      std::lock_guard lock(mutex_);
      want = kept->want;
      running = kept->alone != nullptr;
    }
    if (!wanted || want == Want::kClosed) {
      if (running) release_alone(kept);
      return;
    }
    if (running) return;
    StreamHandle alone;
    auto gate = std::make_shared<Gate<DuplexBlock>>(kept->duplex_callback);
    try {
      OutputStreamParams params;
      params.device = directory_->find(kept->endpoints[1].identity, false);
      params.sample_rate = kept->duplex_params.sample_rate;
      params.channels = kept->duplex_params.output_channels;
      params.frames_per_block = kept->duplex_params.frames_per_block;
      params.settings = kept->duplex_params.output_settings;
      auto forward = std::make_shared<OutputAlone>(gated(gate), kept->duplex_params.input_channels);
      alone = inner_->open_output(params, OutputCallback{&OutputAlone::forward, forward.get(), forward});
      if (want == Want::kRunning) alone->start();
    } catch (const std::exception&) {
      gate->shut();
      if (alone) {
        try {
          alone->close();
        } catch (const std::exception&) {
        }
      }
      return;  // tried again at the next look
    }
    std::lock_guard lock(mutex_);
    kept->alone = alone;
    kept->alone_shut = [gate] { gate->shut(); };
  }

  void supervise() {
    Busy busy(busy_since_);
    std::vector<std::shared_ptr<Kept>> streams;
    {
      std::lock_guard lock(mutex_);
      streams = streams_;
    }
    for (const auto& kept : streams) look_at(kept);
    update_roles();
  }

  void look_at(const std::shared_ptr<Kept>& kept) {
    std::vector<std::optional<bool>> there;
    for (const Endpoint& e : kept->endpoints) there.push_back(presence(e.identity.place));
    StreamHandle inner;
    bool lost;
    bool start_failed;
    {
      std::lock_guard lock(mutex_);
      if (kept->want == Want::kClosed) return;
      inner = kept->inner;
      lost = kept->lost;
      start_failed = kept->start_failed && kept->want == Want::kRunning;
    }
    const bool any_away = std::any_of(there.begin(), there.end(), [](auto p) { return p == false; });
    const auto now = SteadyClock::now();
    if (inner) {
      std::vector<bool> blame(there.size(), false);
      if (any_away) {
        for (std::size_t i = 0; i < there.size(); ++i) blame[i] = there[i] == false;
      } else if (inner->failed() || start_failed) {
        // A stream that ended by itself: the devices nobody reports are taken as gone; with every
        // device reported there, it is opened again at once.
        for (std::size_t i = 0; i < there.size(); ++i) blame[i] = !there[i].has_value();
      } else {
        return;
      }
      release(kept);
      const bool blameless = std::none_of(blame.begin(), blame.end(), [](bool b) { return b; });
      {
        std::lock_guard lock(mutex_);
        kept->lost = true;
        kept->blamed = blame;
        kept->failure_reported = false;
        kept->next_try = blameless || any_away ? now : now + times_.retry;
        kept->lost_unreported = std::any_of(there.begin(), there.end(), [](auto p) { return !p.has_value(); });
      }
      if (blameless && reopen(kept)) report(DeviceEvent::Kind::kStreamRestarted, label_of(*kept), "");
      return;
    }
    if (lost && kept->kind == Kept::Kind::kDuplex) keep_output_alone(kept, there);
    if (!lost || any_away) return;
    const bool all_reported = std::all_of(there.begin(), there.end(), [](auto p) { return p == true; });
    {
      std::lock_guard lock(mutex_);
      if (now < kept->next_try && !(all_reported && kept->lost_unreported)) return;
      if (all_reported) kept->lost_unreported = false;
    }
    reopen(kept);
  }

  // Opens the stream again on its devices, found anew, and starts it if the engine wants it
  // running. False (and the next try set) when that fails.
  bool reopen(const std::shared_ptr<Kept>& kept) {
    StreamHandle inner;
    std::function<void()> shut;
    Want want;
    {
      std::lock_guard lock(mutex_);
      want = kept->want;
    }
    const std::uint64_t opened_on = connection_now();
    // Never two streams of the engine's on one callback: the output alone ends first.
    if (kept->kind == Kept::Kind::kDuplex) release_alone(kept);
    try {
      if (kept->kind == Kept::Kind::kDuplex) {
        DuplexStreamParams params = kept->duplex_params;
        params.input_device = directory_->find(kept->endpoints[0].identity, true);
        params.output_device = directory_->find(kept->endpoints[1].identity, false);
        auto gate = std::make_shared<Gate<DuplexBlock>>(kept->duplex_callback);
        shut = [gate] { gate->shut(); };
        inner = inner_->open_duplex(params, gated(gate));
      } else if (kept->kind == Kept::Kind::kOutput) {
        OutputStreamParams params = kept->output_params;
        params.device = directory_->find(kept->endpoints[0].identity, false);
        auto gate = std::make_shared<Gate<OutputBlock>>(kept->output_callback);
        shut = [gate] { gate->shut(); };
        inner = inner_->open_output(params, gated(gate));
      } else {
        InputStreamParams params = kept->input_params;
        params.device = directory_->find(kept->endpoints[0].identity, true);
        auto gate = std::make_shared<Gate<InputBlock>>(kept->input_callback);
        shut = [gate] { gate->shut(); };
        inner = inner_->open_input(params, gated(gate));
      }
      if (want == Want::kRunning) inner->start();
    } catch (const std::exception& e) {
      if (shut) shut();
      if (inner) {
        try {
          inner->close();
        } catch (const std::exception&) {
        }
      }
      bool first;
      {
        std::lock_guard lock(mutex_);
        kept->next_try = SteadyClock::now() + times_.retry;
        first = !kept->failure_reported;
        kept->failure_reported = true;
      }
      if (first) {
        if (dynamic_cast<const CallOverran*>(&e))
          report_abandoned(*kept, e.what());
        else
          report(DeviceEvent::Kind::kRestartFailed, label_of(*kept), e.what());
      }
      return false;
    }
    bool closed;
    {
      std::lock_guard lock(mutex_);
      closed = kept->want == Want::kClosed;
      if (!closed) {
        kept->inner = inner;
        kept->shut = shut;
        kept->opened_on = opened_on;
        kept->lost = false;
        kept->start_failed = false;
        kept->failure_reported = false;
        for (Role& role : roles_)
          for (const Endpoint& e : kept->endpoints)
            if (e.identity == role.identity && role.lost) role.restarted = true;
        kept->blamed.assign(kept->endpoints.size(), false);
      }
    }
    if (closed) {
      shut();
      try {
        inner->close();
      } catch (const std::exception&) {
      }
    }
    return true;
  }

  // Each watched device: lost when it is away or a stream lost for its sake waits; back when it is
  // there and no stream of it waits any more.
  void update_roles() {
    std::vector<DeviceEvent> events;
    std::vector<std::pair<DeviceIndex, std::string>> away;
    {
      std::lock_guard lock(mutex_);
      for (Role& role : roles_) {
        const std::optional<bool> there = presence(role.identity.place);
        bool blamed = false, waiting = false;
        for (const auto& kept : streams_)
          for (std::size_t i = 0; i < kept->endpoints.size(); ++i)
            if (kept->lost && kept->endpoints[i].identity == role.identity) {
              waiting = true;
              blamed = blamed || kept->blamed[i];
            }
        if (there == false) away.emplace_back(role.device.device, role.device.label);
        if (!role.seen) {
          role.seen = there == true || (!there.has_value() && !blamed);
          continue;
        }
        if (!role.lost && (there == false || blamed)) {
          role.lost = true;
          role.restarted = false;
          events.push_back({DeviceEvent::Kind::kLost, role.device.label, ""});
        } else if (role.lost && there != false && !waiting) {
          role.lost = false;
          events.push_back(
              {role.restarted ? DeviceEvent::Kind::kRestarted : DeviceEvent::Kind::kBack, role.device.label, ""});
          role.restarted = false;
        }
      }
    }
    for (auto& [device, name] : away) inner_->fail_plays_on(device, "cannot play on " + device_label(device) + ": the " + name + " went away");
    for (const DeviceEvent& e : events) report(e);
  }

  std::string label_of(const Kept& kept) {
    std::lock_guard lock(mutex_);
    // The output's words first: a duplex stream is what its output device hears.
    for (auto it = kept.endpoints.rbegin(); it != kept.endpoints.rend(); ++it)
      for (const Role& role : roles_)
        if (role.identity == it->identity) return role.device.label;
    switch (kept.kind) {
      case Kept::Kind::kDuplex: return "Duplex stream";
      case Kept::Kind::kOutput: return "Output stream";
      case Kept::Kind::kInput: break;
    }
    return "Input stream";
  }

  void report_abandoned(const Kept& kept, const std::string& why) {
    report(DeviceEvent::Kind::kAbandoned, label_of(kept), why);
  }

  void report(DeviceEvent::Kind kind, const std::string& label, const std::string& detail) {
    report(DeviceEvent{kind, label, detail});
  }

  void report(const DeviceEvent& event) {
    DeviceEventListener listener;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (listener) listener(event);
  }

  // --- the looks ---

  void start() {
    {
      std::lock_guard lock(mutex_);
      if (looking_) return;
      looking_ = true;
    }
    if (server_) {
      server_->watch();
      std::weak_ptr<Supervisor> weak = weak_from_this();
      server_->on_change([weak] {
        if (auto self = weak.lock()) self->poke();
      });
    }
    look_later();
  }

  // A look as soon as the control thread is free, unless one still waits there: the sound server
  // reported a change.
  void poke() {
    if (supervise_queued_.exchange(true)) return;
    try {
      control_.post_later(CallThread::Seconds{0}, kControlDeadline, [self = shared_from_this()] {
        self->supervise_queued_.store(false);
        self->supervise();
      });
    } catch (const DeviceError&) {
      supervise_queued_.store(false);
    }
  }

  // One look per period, made by the control thread itself, so that nothing else wakes for it. The
  // next look is queued before this one begins: a look stuck in a driver call is left there by the
  // control thread's watchdog, and the looks go on on its fresh thread.
  void look_later() {
    std::weak_ptr<Supervisor> weak = weak_from_this();
    try {
      control_.post_later(times_.look, kControlDeadline, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->look_later();
        self->supervise();
      });
    } catch (const DeviceError&) {
      // The control thread has ended: the supervision goes with it.
    }
  }

  std::shared_ptr<AudioDevice> inner_;
  std::shared_ptr<DeviceDirectory> directory_;
  std::shared_ptr<SoundServer> server_;
  SupervisionTimes times_;
  CallThread control_;
  std::atomic<SteadyClock::rep> busy_since_{0};
  std::atomic<bool> server_seen_{false};
  std::atomic<bool> supervise_queued_{false};

  std::mutex mutex_;
  std::vector<std::shared_ptr<Kept>> streams_;
  std::vector<Role> roles_;
  DeviceEventListener listener_;
  std::map<std::pair<DeviceIndex, bool>, DeviceIdentity> identities_;
  bool looking_ = false;
};

// The engine's handle of a kept stream: every call is a request to the control thread.
class SupervisedStream : public AudioStream {
 public:
  SupervisedStream(std::shared_ptr<Supervisor> supervisor, std::shared_ptr<Kept> kept)
      : supervisor_(std::move(supervisor)), kept_(std::move(kept)) {}
  ~SupervisedStream() override {
    try {
      supervisor_->request(kept_, Want::kClosed);
    } catch (...) {
    }
  }

  void start() override { supervisor_->request(kept_, Want::kRunning); }
  void stop() override { supervisor_->request(kept_, Want::kStopped); }
  void close() override { supervisor_->request(kept_, Want::kClosed); }
  bool active() const override { return supervisor_->active(kept_); }
  StreamPriority priority() const override { return supervisor_->priority(kept_); }
  // The supervision restarts it; the engine has nothing to report.
  bool failed() const override { return false; }

 private:
  std::shared_ptr<Supervisor> supervisor_;
  std::shared_ptr<Kept> kept_;
};

class SupervisedDevice : public AudioDevice, public DeviceDirectory {
 public:
  explicit SupervisedDevice(std::shared_ptr<Supervisor> s) : supervisor_(std::move(s)) {}

  StreamHandle open_input(const InputStreamParams& params, InputCallback callback) override {
    auto kept = std::make_shared<Kept>();
    kept->opened_on = supervisor_->connection_now();
    kept->input_params = params;
    kept->input_callback = std::move(callback);
    auto gate = std::make_shared<Gate<InputBlock>>(kept->input_callback);
    StreamHandle inner = supervisor_->inner().open_input(params, gated(gate));
    kept->endpoints = identified({{params.device, true}}, inner);
    return std::make_shared<SupervisedStream>(supervisor_,
                                              supervisor_->keep(kept, inner, [gate] { gate->shut(); }));
  }

  ExclusiveModeSettings make_exclusive_settings() override { return supervisor_->inner().make_exclusive_settings(); }
  bool duplex_in_one_cycle(DeviceIndex input, DeviceIndex output) override {
    return supervisor_->inner().duplex_in_one_cycle(input, output);
  }

  StreamHandle open_duplex(const DuplexStreamParams& params, DuplexCallback callback) override {
    auto kept = std::make_shared<Kept>();
    kept->opened_on = supervisor_->connection_now();
    kept->kind = Kept::Kind::kDuplex;
    kept->duplex_params = params;
    kept->duplex_callback = std::move(callback);
    auto gate = std::make_shared<Gate<DuplexBlock>>(kept->duplex_callback);
    StreamHandle inner = supervisor_->inner().open_duplex(params, gated(gate));
    kept->endpoints = identified({{params.input_device, true}, {params.output_device, false}}, inner);
    return std::make_shared<SupervisedStream>(supervisor_,
                                              supervisor_->keep(kept, inner, [gate] { gate->shut(); }));
  }

  StreamHandle open_output(const OutputStreamParams& params, OutputCallback callback) override {
    auto kept = std::make_shared<Kept>();
    kept->opened_on = supervisor_->connection_now();
    kept->kind = Kept::Kind::kOutput;
    kept->output_params = params;
    kept->output_callback = std::move(callback);
    auto gate = std::make_shared<Gate<OutputBlock>>(kept->output_callback);
    StreamHandle inner = supervisor_->inner().open_output(params, gated(gate));
    kept->endpoints = identified({{params.device, false}}, inner);
    return std::make_shared<SupervisedStream>(supervisor_,
                                              supervisor_->keep(kept, inner, [gate] { gate->shut(); }));
  }

  void play(const Clip& clip, int sample_rate, DeviceIndex device, bool blocking) override {
    if (is_none_or_empty(clip)) return;
    supervisor_->check_playable(device);
    supervisor_->inner().play(clip, sample_rate, device, blocking);
  }

  bool play_active() override { return supervisor_->inner().play_active(); }
  void stop_all() override { supervisor_->inner().stop_all(); }
  void fail_plays_on(DeviceIndex device, const std::string& why) override {
    supervisor_->inner().fail_plays_on(device, why);
  }
  std::vector<DeviceInfo> list_devices() override { return supervisor_->inner().list_devices(); }
  std::vector<DeviceInfo> refresh_devices() override {
    supervisor_->forget_identities();
    return supervisor_->inner().refresh_devices();
  }
  void watch_devices(std::vector<WatchedDevice> devices, DeviceEventListener listener) override {
    supervisor_->watch(std::move(devices), std::move(listener));
  }

  DeviceIdentity identify(DeviceIndex device, bool input) override {
    return supervisor_->directory().identify(device, input);
  }
  DeviceIndex find(const DeviceIdentity& device, bool input) override {
    return supervisor_->directory().find(device, input);
  }
  bool plays_into_virtual_sources() override { return supervisor_->directory().plays_into_virtual_sources(); }

 private:
  // The stream's devices as they can be found again; a stream whose devices cannot be named is
  // closed again, as if it could not be opened.
  std::vector<Endpoint> identified(std::initializer_list<std::pair<DeviceIndex, bool>> devices,
                                   const StreamHandle& inner) {
    try {
      return supervisor_->endpoints(devices);
    } catch (...) {
      try {
        inner->close();
      } catch (...) {
      }
      throw;
    }
  }

  std::shared_ptr<Supervisor> supervisor_;
};

}  // namespace

std::shared_ptr<AudioDevice> make_supervised_device(std::shared_ptr<AudioDevice> inner,
                                                    std::shared_ptr<DeviceDirectory> directory,
                                                    std::shared_ptr<SoundServer> server, SupervisionTimes times) {
  return std::make_shared<SupervisedDevice>(
      std::make_shared<Supervisor>(std::move(inner), std::move(directory), std::move(server), times));
}

}  // namespace wendrel
