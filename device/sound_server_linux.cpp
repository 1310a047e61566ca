// The sound server through libpulse, which PulseAudio and PipeWire's PulseAudio server both
// speak. One context on a threaded main loop, subscribed to sinks, sources and the server; the
// devices are kept by the server's index, so a removal (which names only the index) is found.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "device/audio_device.h"
#include "device/sound_server.h"

namespace wendrel {
namespace {

using namespace std::chrono_literals;

using SteadyClock = std::chrono::steady_clock;

constexpr pa_usec_t kReconnectDelay = 200 * PA_USEC_PER_MSEC;

SteadyClock::time_point after(double seconds) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// What a waiting caller learns from one server operation. Shared with the operation's callback.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::uint32_t index = PA_INVALID_INDEX;
  std::string error;
};

// One listing of sinks and sources; each list's callback holds its own reference.
struct Listing {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ServerDevice> devices;
  int lists_ended = 0;
};

ServerDevice sink_device(const pa_sink_info& i) {
  return {i.name ? i.name : "", i.description ? i.description : "", false, false,
          static_cast<int>(i.sample_spec.channels), static_cast<int>(i.sample_spec.rate)};
}

ServerDevice source_device(const pa_source_info& i) {
  return {i.name ? i.name : "", i.description ? i.description : "", true, i.monitor_of_sink != PA_INVALID_INDEX,
          static_cast<int>(i.sample_spec.channels), static_cast<int>(i.sample_spec.rate)};
}

// A cancelled list never calls back again, so its reference then stays behind: one small leak
// for a server that stopped answering.
template <class Info, ServerDevice (*convert)(const Info&)>
void on_listed(pa_context*, const Info* i, int eol, void* user) {
  auto* listing = static_cast<std::shared_ptr<Listing>*>(user);
  {
    std::lock_guard lock((*listing)->mutex);
    if (eol == 0) {
      (*listing)->devices.push_back(convert(*i));
      return;
    }
    ++(*listing)->lists_ended;
  }
  (*listing)->cv.notify_all();
  delete listing;
}

constexpr auto on_listed_sink = &on_listed<pa_sink_info, &sink_device>;
constexpr auto on_listed_source = &on_listed<pa_source_info, &source_device>;

struct ModuleListing {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ServerModule> modules;
  bool ended = false;
};

void on_listed_module(pa_context*, const pa_module_info* i, int eol, void* user) {
  auto* listing = static_cast<std::shared_ptr<ModuleListing>*>(user);
  {
    std::lock_guard lock((*listing)->mutex);
    if (eol == 0) {
      (*listing)->modules.push_back({i->index, i->name ? i->name : "", i->argument ? i->argument : ""});
      return;
    }
    (*listing)->ended = true;
  }
  (*listing)->cv.notify_all();
  delete listing;
}

class PulseServer : public SoundServer {
 public:
  explicit PulseServer(std::string address) : address_(std::move(address)) {}

  // Not on the main loop's own thread (a listener must not drop the last reference).
  ~PulseServer() override {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  void watch() override {
    std::lock_guard start(start_mutex_);
    if (loop_) return;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return;
    pa_threaded_mainloop_set_name(loop_, "wendrel-pulse");
    pa_threaded_mainloop_lock(loop_);
    connect();
    pa_threaded_mainloop_unlock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      std::lock_guard lock(mutex_);
      answered_ = true;
      cv_.notify_all();
    }
  }

  bool connected() override {
    std::lock_guard lock(mutex_);
    return connected_;
  }

  bool unreachable() override {
    std::lock_guard lock(mutex_);
    return refused_ && !connected_;
  }

  std::uint64_t connections() override {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  bool present(const ServerPlace& place) override {
    std::lock_guard lock(mutex_);
    return present_locked(place);
  }

  void on_change(std::function<void()> changed) override {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(changed));
  }

  // Asked anew, not from what the events told: a device made a moment ago by another client is
  // in the server's answer, while its event may still be on the way.
  std::vector<ServerDevice> devices(double seconds) override {
    const auto deadline = after(seconds);
    require_connection(deadline);
    auto listing = std::make_shared<Listing>();
    pa_threaded_mainloop_lock(loop_);
    pa_operation* sinks = context_ ? pa_context_get_sink_info_list(context_, on_listed_sink, new auto(listing)) : nullptr;
    pa_operation* sources =
        context_ ? pa_context_get_source_info_list(context_, on_listed_source, new auto(listing)) : nullptr;
    if (!sinks || !sources) {
      for (pa_operation* op : {sinks, sources})
        if (op) {
          pa_operation_cancel(op);
          pa_operation_unref(op);
        }
      pa_threaded_mainloop_unlock(loop_);
      throw DeviceError("the sound server did not list its devices");
    }
    pa_threaded_mainloop_unlock(loop_);
    bool answered;
    {
      std::unique_lock lock(listing->mutex);
      answered = listing->cv.wait_until(lock, deadline, [&] { return listing->lists_ended == 2; });
    }
    pa_threaded_mainloop_lock(loop_);
    if (!answered) {
      pa_operation_cancel(sinks);
      pa_operation_cancel(sources);
    }
    pa_operation_unref(sinks);
    pa_operation_unref(sources);
    pa_threaded_mainloop_unlock(loop_);
    if (!answered) throw DeviceError("the sound server did not list its devices in time");
    std::lock_guard lock(listing->mutex);
    return listing->devices;
  }

  std::vector<ServerModule> modules(double seconds) override {
    const auto deadline = after(seconds);
    require_connection(deadline);
    auto listing = std::make_shared<ModuleListing>();
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = context_ ? pa_context_get_module_info_list(context_, on_listed_module, new auto(listing)) : nullptr;
    pa_threaded_mainloop_unlock(loop_);
    if (!op) throw DeviceError("the sound server did not list its modules");
    bool answered;
    {
      std::unique_lock lock(listing->mutex);
      answered = listing->cv.wait_until(lock, deadline, [&] { return listing->ended; });
    }
    pa_threaded_mainloop_lock(loop_);
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    if (!answered) throw DeviceError("the sound server did not list its modules in time");
    std::lock_guard lock(listing->mutex);
    return listing->modules;
  }

  Answer ping(double seconds) override {
    const auto deadline = after(seconds);
    watch();
    std::uint64_t connection;
    {
      std::unique_lock lock(mutex_);
      // A connection under way for longer than the caller would wait has had its chance already.
      const auto due = connecting_ ? settled(connect_began_, seconds, deadline) : deadline;
      cv_.wait_until(lock, due, [&] { return connected_ || (answered_ && !connecting_); });
      if (!connected_) return answered_ && !connecting_ ? Answer::kAbsent : Answer::kSilent;
      connection = connections_;
    }
    std::shared_ptr<Pending> ping;
    auto due = deadline;
    {
      std::lock_guard lock(ping_mutex_);
      if (ping_ && ping_connection_ == connection && !finished(*ping_)) {
        // Another caller's round trip is under way: it counts from when it was asked.
        ping = ping_;
        due = settled(ping_asked_, seconds, deadline);
      } else {
        ping = start_ping();
        if (!ping) return Answer::kSilent;
        ping_ = ping;
        ping_asked_ = SteadyClock::now();
        ping_connection_ = connection;
      }
    }
    std::unique_lock lock(ping->mutex);
    return ping->cv.wait_until(lock, due, [&] { return ping->done; }) ? Answer::kAnswers : Answer::kSilent;
  }

  bool wait_present(const ServerPlace& place, double seconds) override {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return present_locked(place); });
  }

  std::uint32_t load_module(const std::string& name, const std::string& arguments, double seconds) override {
    const auto deadline = after(seconds);
    require_connection(deadline);
    auto pending = run_operation(
        [&](pa_context* c, void* user) {
          return pa_context_load_module(c, name.c_str(), arguments.c_str(), &on_index, user);
        },
        std::chrono::duration<double>(std::max(0.0, std::chrono::duration<double>(deadline - SteadyClock::now()).count())));
    if (!pending->ok) throw DeviceError("the sound server did not load " + name + ": " + pending->error);
    return pending->index;
  }

  void unload_module(std::uint32_t index, double seconds) override {
    if (!connected()) throw DeviceError("the sound server is gone, and module " + std::to_string(index) + " with it");
    auto pending = run_operation(
        [&](pa_context* c, void* user) { return pa_context_unload_module(c, index, &on_success, user); },
        std::chrono::duration<double>(seconds));
    if (!pending->ok)
      throw DeviceError("the sound server did not unload module " + std::to_string(index) + ": " + pending->error);
  }

 private:
  // Precondition: mutex_ is held.
  bool present_locked(const ServerPlace& place) const {
    if (!connected_) return false;
    switch (place.kind) {
      case ServerPlace::Kind::kNone: return false;
      case ServerPlace::Kind::kDefault: return true;
      case ServerPlace::Kind::kSink: return has(sinks_, place.name);
      case ServerPlace::Kind::kSource: return has(sources_, place.name);
    }
    return false;
  }

  static bool has(const std::map<std::uint32_t, ServerDevice>& devices, const std::string& name) {
    for (auto& [index, d] : devices)
      if (d.name == name) return true;
    return false;
  }

  void require_connection(SteadyClock::time_point deadline) {
    watch();
    // Between two retries the outcome at hand is the last attempt's, however old: a server that
    // came back since then is asked now, not at the next retry.
    bool ask_now = false;
    {
      std::lock_guard lock(mutex_);
      ask_now = !connected_ && !connecting_;
    }
    if (ask_now && loop_ && !pa_threaded_mainloop_in_thread(loop_)) {
      pa_threaded_mainloop_lock(loop_);
      connect();
      pa_threaded_mainloop_unlock(loop_);
    }
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return connected_ || (answered_ && !connecting_); });
    if (!connected_)
      throw DeviceError("no sound server answers" + (last_error_.empty() ? std::string() : ": " + last_error_));
  }

  // When to give up on something asked at `asked` that is still unanswered: after `seconds`
  // from then, but a server that was stopped and has just gone on still gets a moment to
  // answer what it was asked long ago.
  static SteadyClock::time_point settled(SteadyClock::time_point asked, double seconds,
                                         SteadyClock::time_point deadline) {
    constexpr auto kMoment = std::chrono::milliseconds(50);
    const auto due = asked + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    return std::min(deadline, std::max(due, SteadyClock::now() + kMoment));
  }

  static bool finished(Pending& p) {
    std::lock_guard lock(p.mutex);
    return p.done;
  }

  // Left to its callback: a stopped server answers when it goes on, and the answer then tells
  // the next caller that it is back. A connection lost meanwhile never answers it (one small
  // leak, as with a cancelled listing).
  std::shared_ptr<Pending> start_ping() {
    auto pending = std::make_shared<Pending>();
    auto* user = new std::shared_ptr<Pending>(pending);
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = context_ ? pa_context_get_server_info(context_, &on_server_info, user) : nullptr;
    pa_threaded_mainloop_unlock(loop_);
    if (!op) {
      delete user;
      return nullptr;
    }
    pa_operation_unref(op);
    return pending;
  }

  static void on_server_info(pa_context* c, const pa_server_info*, void* user) {
    finish(user, true, PA_INVALID_INDEX, c);
  }

  // Starts one operation on the context and waits for its answer. The callback owns a reference
  // to the pending answer, so a caller that gave up leaves nothing dangling.
  template <class Start>
  std::shared_ptr<Pending> run_operation(Start start, std::chrono::duration<double> timeout) {
    auto pending = std::make_shared<Pending>();
    auto* user = new std::shared_ptr<Pending>(pending);
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = context_ ? start(context_, user) : nullptr;
    if (!op) {
      pending->error = context_ ? pa_strerror(pa_context_errno(context_)) : "the connection is gone";
      delete user;
      pa_threaded_mainloop_unlock(loop_);
      return pending;
    }
    pa_threaded_mainloop_unlock(loop_);
    bool answered;
    {
      std::unique_lock lock(pending->mutex);
      answered = pending->cv.wait_for(lock, timeout, [&] { return pending->done; });
    }
    pa_threaded_mainloop_lock(loop_);
    if (!answered) {
      // Callbacks run under the loop's lock: either this one has run meanwhile, or it never will.
      std::lock_guard lock(pending->mutex);
      if (!pending->done) {
        pa_operation_cancel(op);
        delete user;
        pending->error = "the sound server did not answer";
      }
    }
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    return pending;
  }

  static void finish(void* user, bool ok, std::uint32_t index, pa_context* c) {
    std::unique_ptr<std::shared_ptr<Pending>> owned(static_cast<std::shared_ptr<Pending>*>(user));
    Pending& p = **owned;
    {
      std::lock_guard lock(p.mutex);
      p.done = true;
      p.ok = ok;
      p.index = index;
      if (!ok) p.error = pa_strerror(pa_context_errno(c));
    }
    p.cv.notify_all();
  }

  static void on_index(pa_context* c, std::uint32_t index, void* user) {
    finish(user, index != PA_INVALID_INDEX, index, c);
  }

  static void on_success(pa_context* c, int success, void* user) {
    finish(user, success != 0, PA_INVALID_INDEX, c);
  }

  // --- the connection, on the main loop's thread (or under its lock) ---

  void connect() {
    if (context_) return;  // one connection at a time
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_context* c = pa_context_new(api, "Wendrel engine");
    {
      std::lock_guard lock(mutex_);
      connecting_ = true;
      connect_began_ = SteadyClock::now();
    }
    if (!c) {
      lost("cannot make a sound server context");
      return;
    }
    context_ = c;
    pa_context_set_state_callback(c, &on_state, this);
    pa_context_set_subscribe_callback(c, &on_event, this);
    // A server that is not there fails the context at once, inside this call, through the state
    // callback: it has then been handled already.
    if (pa_context_connect(c, address_.empty() ? nullptr : address_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 &&
        context_ == c)
      lost(pa_strerror(pa_context_errno(c)));
  }

  // The connection failed or ended: everything is gone until the next connection.
  void lost(const std::string& why) {
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    {
      std::lock_guard lock(mutex_);
      connected_ = false;
      connecting_ = false;
      answered_ = true;
      refused_ = true;
      last_error_ = why;
      sinks_.clear();
      sources_.clear();
    }
    changed();
    if (retry_due_) return;  // one attempt waits already
    retry_due_ = true;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval when;
    pa_timeval_add(pa_gettimeofday(&when), kReconnectDelay);
    api->time_new(api, &when, &on_retry, this);
  }

  static void on_retry(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* user) {
    api->time_free(e);
    auto* self = static_cast<PulseServer*>(user);
    self->retry_due_ = false;
    self->connect();
  }

  static void on_state(pa_context* c, void* user) {
    auto* self = static_cast<PulseServer*>(user);
    if (c != self->context_) return;  // a context already given up
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: self->ready(c); break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED: self->lost(pa_strerror(pa_context_errno(c))); break;
      default: break;
    }
  }

  // Subscribes, then lists every sink and source; connected once both lists are in.
  void ready(pa_context* c) {
    pa_operation_unref(pa_context_subscribe(
        c, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
        nullptr));
    {
      std::lock_guard lock(mutex_);
      lists_due_ = 2;
    }
    pa_operation_unref(pa_context_get_sink_info_list(c, &on_sink, this));
    pa_operation_unref(pa_context_get_source_info_list(c, &on_source, this));
  }

  void list_ended() {
    {
      std::lock_guard lock(mutex_);
      if (lists_due_ == 0 || --lists_due_ > 0) return;
      connected_ = true;
      connecting_ = false;
      answered_ = true;
      ++connections_;
      last_error_.clear();
    }
    changed();
  }

  static void on_sink(pa_context*, const pa_sink_info* i, int eol, void* user) {
    auto* self = static_cast<PulseServer*>(user);
    if (eol != 0) {
      self->list_ended();
      return;
    }
    self->store(self->sinks_, i->index, sink_device(*i));
  }

  static void on_source(pa_context*, const pa_source_info* i, int eol, void* user) {
    auto* self = static_cast<PulseServer*>(user);
    if (eol != 0) {
      self->list_ended();
      return;
    }
    self->store(self->sources_, i->index, source_device(*i));
  }

  void store(std::map<std::uint32_t, ServerDevice>& devices, std::uint32_t index, ServerDevice d) {
    bool announce;
    {
      std::lock_guard lock(mutex_);
      devices[index] = std::move(d);
      announce = connected_;
    }
    if (announce) changed();
  }

  // One device came, changed or went: a new one is looked up by its index.
  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* user) {
    auto* self = static_cast<PulseServer*>(user);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
    if (!sink && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      {
        std::lock_guard lock(self->mutex_);
        (sink ? self->sinks_ : self->sources_).erase(index);
      }
      self->changed();
      return;
    }
    pa_operation* op = sink ? pa_context_get_sink_info_by_index(c, index, &on_one_sink, self)
                            : pa_context_get_source_info_by_index(c, index, &on_one_source, self);
    if (op) pa_operation_unref(op);
  }

  static void on_one_sink(pa_context* c, const pa_sink_info* i, int eol, void* user) {
    if (eol == 0) on_sink(c, i, 0, user);
  }

  static void on_one_source(pa_context* c, const pa_source_info* i, int eol, void* user) {
    if (eol == 0) on_source(c, i, 0, user);
  }

  void changed() {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(mutex_);
      listeners = listeners_;
    }
    cv_.notify_all();
    for (auto& listener : listeners) listener();
  }

  const std::string address_;  // "": the one libpulse finds (PULSE_SERVER, the session's)
  std::mutex start_mutex_;
  pa_threaded_mainloop* loop_ = nullptr;  // made by the first watch(), never freed
  pa_context* context_ = nullptr;         // under the loop's lock
  bool retry_due_ = false;                // under the loop's lock

  // What the connection knows, for readers that never take the loop's lock.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connecting_ = false;
  SteadyClock::time_point connect_began_;
  bool connected_ = false;
  bool answered_ = false;  // a connection attempt has had an outcome
  bool refused_ = false;   // a connection failed or ended
  int lists_due_ = 0;
  std::uint64_t connections_ = 0;  // connections made so far: a round trip of a lost one never ends
  std::string last_error_;
  std::map<std::uint32_t, ServerDevice> sinks_, sources_;

  std::mutex ping_mutex_;
  std::shared_ptr<Pending> ping_;  // the latest round trip
  SteadyClock::time_point ping_asked_;
  std::uint64_t ping_connection_ = 0;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace

std::shared_ptr<SoundServer> sound_server() {
  // Never destroyed: its main loop thread runs until the process ends.
  static auto* const server = new std::shared_ptr<SoundServer>(std::make_shared<PulseServer>(""));
  return *server;
}

std::shared_ptr<SoundServer> open_sound_server(const std::string& address) {
  return std::make_shared<PulseServer>(address);
}

}  // namespace wendrel
