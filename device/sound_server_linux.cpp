// The sound server through libpulse, which PulseAudio and PipeWire's PulseAudio server both
// speak. One context on a threaded main loop, subscribed to sinks, sources and the server; the
// devices are kept by the server's index, so a removal (which names only the index) is found.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What a waiting caller learns from one server operation.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::uint32_t index = PA_INVALID_INDEX;
  std::string error;

  bool complete() const { return done; }
};

// What one or more lists asked together gather; complete once every list has ended.
template <class Item>
struct Listing {
  explicit Listing(int lists) : lists_due(lists) {}

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Item> items;
  int lists_due;

  bool complete() const { return lists_due == 0; }
};

ServerDevice sink_device(const pa_sink_info& i) {
  return {i.name ? i.name : "", i.description ? i.description : "", false, false,
          static_cast<int>(i.sample_spec.channels), static_cast<int>(i.sample_spec.rate)};
}

ServerDevice source_device(const pa_source_info& i) {
  const char* media_class = i.proplist ? pa_proplist_gets(i.proplist, "media.class") : nullptr;
  return {i.name ? i.name : "",
          i.description ? i.description : "",
          true,
          i.monitor_of_sink != PA_INVALID_INDEX,
          static_cast<int>(i.sample_spec.channels),
          static_cast<int>(i.sample_spec.rate),
          media_class && std::string_view(media_class) == "Audio/Source/Virtual"};
}

ServerModule loaded_module(const pa_module_info& i) {
  return {i.index, i.name ? i.name : "", i.argument ? i.argument : ""};
}

template <class Info, class Item, Item (*convert)(const Info&)>
void on_listed(pa_context*, const Info* i, int eol, void* user) {
  auto& listing = *static_cast<Listing<Item>*>(user);
  {
    std::lock_guard lock(listing.mutex);
    if (eol == 0) {
      listing.items.push_back(convert(*i));
      return;
    }
    --listing.lists_due;
  }
  listing.cv.notify_all();
}

constexpr auto on_listed_sink = &on_listed<pa_sink_info, ServerDevice, &sink_device>;
constexpr auto on_listed_source = &on_listed<pa_source_info, ServerDevice, &source_device>;
constexpr auto on_listed_module = &on_listed<pa_module_info, ServerModule, &loaded_module>;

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
    Listing<ServerDevice> listing(2);
    require_list(ask(listing, deadline,
                     {[](pa_context* c, void* user) { return pa_context_get_sink_info_list(c, on_listed_sink, user); },
                      [](pa_context* c, void* user) {
                        return pa_context_get_source_info_list(c, on_listed_source, user);
                      }}),
                 "list its devices");
    return std::move(listing.items);
  }

  std::vector<ServerModule> modules(double seconds) override {
    const auto deadline = after(seconds);
    require_connection(deadline);
    Listing<ServerModule> listing(1);
    require_list(
        ask(listing, deadline,
            {[](pa_context* c, void* user) { return pa_context_get_module_info_list(c, on_listed_module, user); }}),
        "list its modules");
    return std::move(listing.items);
  }

  // Taken with the connection: asking anew would wait on a server that is stopped.
  std::string product(double seconds) override {
    require_connection(after(seconds));
    std::lock_guard lock(mutex_);
    return product_;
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
        deadline);
    if (!pending->ok) throw DeviceError("the sound server did not load " + name + ": " + pending->error);
    return pending->index;
  }

  void unload_module(std::uint32_t index, double seconds) override {
    if (!connected()) throw DeviceError("the sound server is gone, and module " + std::to_string(index) + " with it");
    auto pending = run_operation(
        [&](pa_context* c, void* user) { return pa_context_unload_module(c, index, &on_success, user); },
        after(seconds));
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
      case ServerPlace::Kind::kSource:
      case ServerPlace::Kind::kSourceFeed: return has(sources_, place.name);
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
  // leak).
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
    std::unique_ptr<std::shared_ptr<Pending>> owned(static_cast<std::shared_ptr<Pending>*>(user));
    finish(**owned, true, PA_INVALID_INDEX, c);
  }

  using Start = std::function<pa_operation*(pa_context*, void* user)>;

  // How a question to the server ended for the caller that waited.
  struct Asked {
    enum Outcome { kAnswered, kNotAsked, kLate } outcome = kAnswered;
    std::string why_not_asked;
  };

  // Starts operations on the context together, each calling back with `answer`, and waits until
  // the answer is complete or the deadline passes. Callbacks run under the loop's lock, and an
  // operation cancelled there never calls back: once this returns, nothing touches `answer`
  // again, so it may live on the caller's stack.
  template <class Answer>
  Asked ask(Answer& answer, SteadyClock::time_point deadline, std::initializer_list<Start> starts) {
    std::vector<pa_operation*> operations;
    Asked asked;
    pa_threaded_mainloop_lock(loop_);
    for (const Start& start : starts) {
      pa_operation* op = context_ ? start(context_, &answer) : nullptr;
      if (!op) {
        asked = {Asked::kNotAsked, context_ ? pa_strerror(pa_context_errno(context_)) : "the connection is gone"};
        break;
      }
      operations.push_back(op);
    }
    pa_threaded_mainloop_unlock(loop_);
    if (asked.outcome == Asked::kAnswered) {
      std::unique_lock lock(answer.mutex);
      answer.cv.wait_until(lock, deadline, [&] { return answer.complete(); });
    }
    pa_threaded_mainloop_lock(loop_);
    // No callback runs while the loop is locked: an answer that is not complete now never
    // completes once its operations are cancelled.
    bool complete;
    {
      std::lock_guard lock(answer.mutex);
      complete = answer.complete();
    }
    if (asked.outcome == Asked::kAnswered && !complete) asked.outcome = Asked::kLate;
    for (pa_operation* op : operations) {
      if (!complete) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop_);
    return asked;
  }

  // A list that is not whole is no list: the caller learns which way it failed.
  static void require_list(const Asked& asked, const std::string& what) {
    if (asked.outcome == Asked::kNotAsked) throw DeviceError("the sound server did not " + what);
    if (asked.outcome == Asked::kLate) throw DeviceError("the sound server did not " + what + " in time");
  }

  // One operation that succeeds or fails (with an index, for some); without an answer, the
  // error says why.
  std::unique_ptr<Pending> run_operation(const Start& start, SteadyClock::time_point deadline) {
    auto pending = std::make_unique<Pending>();
    const Asked asked = ask(*pending, deadline, {start});
    if (asked.outcome == Asked::kNotAsked) pending->error = asked.why_not_asked;
    if (asked.outcome == Asked::kLate) pending->error = "the sound server did not answer";
    return pending;
  }

  static void finish(Pending& p, bool ok, std::uint32_t index, pa_context* c) {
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
    finish(*static_cast<Pending*>(user), index != PA_INVALID_INDEX, index, c);
  }

  static void on_success(pa_context* c, int success, void* user) {
    finish(*static_cast<Pending*>(user), success != 0, PA_INVALID_INDEX, c);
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

  // Subscribes, then lists every sink and source and asks what the server is; connected once all
  // three are in.
  void ready(pa_context* c) {
    pa_operation_unref(pa_context_subscribe(
        c, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
        nullptr));
    {
      std::lock_guard lock(mutex_);
      lists_due_ = 3;
    }
    pa_operation_unref(pa_context_get_sink_info_list(c, &on_sink, this));
    pa_operation_unref(pa_context_get_source_info_list(c, &on_source, this));
    pa_operation_unref(pa_context_get_server_info(c, &on_product, this));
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

  static void on_product(pa_context*, const pa_server_info* i, void* user) {
    auto* self = static_cast<PulseServer*>(user);
    {
      std::lock_guard lock(self->mutex_);
      self->product_ = i && i->server_name ? i->server_name : "";
    }
    self->list_ended();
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
  std::string product_;  // what the server calls itself, taken at the connection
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
