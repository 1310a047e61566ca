#include "hotkeys/portal_hotkey_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hotkeys/callback_worker.h"
#include "hotkeys/portal_trigger.h"

namespace wendrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// Batching. The portal lets a session bind its shortcuts only once, so every change of the set
// means closing the session and binding the whole set in a new one. The thread therefore acts
// only when the adds and removes have been quiet for this long: a binding pass adds its 61
// hotkeys within a millisecond or two, so the whole pass reaches the desktop as one
// BindShortcuts call (and one confirmation by the user), and a second pass that adds the same
// shortcuts again changes nothing the desktop sees. Removing the last hotkey is acted on at once,
// so that shutdown closes the session before the process exits.
constexpr auto kSettle = std::chrono::milliseconds(100);
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;
constexpr auto kCloseWait = std::chrono::milliseconds(250);
constexpr std::uint64_t kProbeTimeoutUsec = 3'000'000;

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e_); }
  sd_bus_error* get() { return &e_; }
  bool is_set() const { return sd_bus_error_is_set(&e_); }
  std::string name() const { return e_.name ? e_.name : ""; }
  std::string text() const { return name() + (e_.message ? std::string(": ") + e_.message : ""); }

 private:
  sd_bus_error e_{nullptr, nullptr, 0};
};

// Why the portal cannot be used; reported after "Hotkeys unavailable: ".
class PortalRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request in flight no longer matters: the wanted set changed or the service is ending.
struct Superseded {};

std::string errno_text(int negative_errno) { return std::strerror(-negative_errno); }

struct Shortcut {
  std::string id;
  std::string description;
  std::string trigger;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// A desktop describes "CTRL+ALT+a" in its own words, often just "Ctrl+Alt+A".
std::string comparable(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

std::string response_reason(const std::string& what, std::uint32_t code) {
  if (code == 1) return "the user declined " + what;
  return "the desktop ended " + what + " (response " + std::to_string(code) + ")";
}

PortalRefused call_refused(const char* method, int r, const BusError& error) {
  static const char* const kMissing[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.UnknownMethod",  "org.freedesktop.DBus.Error.UnknownInterface",
      "org.freedesktop.DBus.Error.UnknownObject",
  };
  const std::string detail = error.is_set() ? error.text() : errno_text(r);
  for (const char* name : kMissing)
    if (error.name() == name) return PortalRefused("the session bus has no desktop portal with global shortcuts (" + detail + ")");
  return PortalRefused(std::string(method) + " failed (" + detail + ")");
}

// Reads one variant that holds a string or an object path; skips any other.
std::optional<std::string> read_string_variant(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) < 0 || type != 'v' || !contents) return std::nullopt;
  const std::string_view sig(contents);
  if (sig != "s" && sig != "o") {
    sd_bus_message_skip(m, "v");
    return std::nullopt;
  }
  const char* value = nullptr;
  if (sd_bus_message_read(m, "v", contents, &value) < 0 || !value) return std::nullopt;
  return std::string(value);
}

// Walks an a{sv} at the read position. on_entry(key) reads the entry's variant and returns true,
// or returns false to have it skipped.
template <class F>
int read_vardict(sd_bus_message* m, F&& on_entry) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    if (!on_entry(std::string_view(key)) && (r = sd_bus_message_skip(m, "v")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// (id, trigger_description) of each entry of an a(sa{sv}) at the read position.
using Assignments = std::vector<std::pair<std::string, std::string>>;
int read_assignments(sd_bus_message* m, Assignments& out) {
  int r = sd_bus_message_enter_container(m, 'a', "(sa{sv})");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "sa{sv}")) > 0) {
    const char* id = nullptr;
    if ((r = sd_bus_message_read(m, "s", &id)) < 0) return r;
    std::string trigger;
    r = read_vardict(m, [&](std::string_view key) {
      if (key != "trigger_description") return false;
      trigger = read_string_variant(m).value_or("");
      return true;
    });
    if (r < 0) return r;
    out.emplace_back(id, trigger);
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// One Request object's answer.
struct Response {
  bool answered = false;
  std::uint32_t code = 2;
  std::optional<std::string> session_handle;
  std::optional<Assignments> shortcuts;
};

void read_results(sd_bus_message* m, Response& response) {
  read_vardict(m, [&](std::string_view key) {
    if (key == "session_handle") {
      response.session_handle = read_string_variant(m);
      return true;
    }
    if (key == "shortcuts") {
      if (sd_bus_message_enter_container(m, 'v', "a(sa{sv})") < 0) return false;
      Assignments list;
      if (read_assignments(m, list) >= 0) response.shortcuts = std::move(list);
      sd_bus_message_exit_container(m);
      return true;
    }
    return false;
  });
}

int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* response = static_cast<Response*>(userdata);
  std::uint32_t code = 2;
  if (sd_bus_message_read(m, "u", &code) < 0) return 0;
  response->answered = true;
  response->code = code;
  try {
    read_results(m, *response);
  } catch (...) {
    // Never unwind into sd-bus; the answer stands without its results.
  }
  return 0;
}

}  // namespace

struct PortalHotkeyService::Impl {
  class Session;

  struct Registration {
    std::string text;
    Shortcut shortcut;
    std::function<void()> callback;
  };

  explicit Impl(Report r) : report(std::move(r)) {}

  Report report;
  CallbackWorker worker;

  std::mutex mutex;
  std::condition_variable settled;
  std::vector<Registration> registrations;  // in the order they were added
  std::uint64_t changes = 0;                // every add and remove counts one
  std::uint64_t handled = 0;                // the thread has acted on the changes up to here
  std::uint64_t reached = 0;                // ... and taken them as far as it can without the user
  std::string outcome;                      // why the latest set cannot be bound; "" when it is
  int awaiting = 0;                         // callers of await_binding waiting now
  Clock::time_point due{};                  // when the thread acts on the pending changes
  bool stopping = false;
  std::thread thread;
  int wake_fd = -1;

  void start();
  void stop();
  void serve();
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
  // The set of change `change` has gone as far as it goes without the user, bound or not. A
  // failure is reported here only when no caller waits to report it. Never throws.
  void reach(std::uint64_t change, const std::string& why) {
    bool say;
    {
      std::lock_guard lock(mutex);
      reached = std::max(reached, change);
      outcome = why;
      say = !why.empty() && awaiting == 0;
      settled.notify_all();
    }
    if (say) report("[ERROR] Hotkeys unavailable: " + why);
  }

  void changed(Clock::duration settle) {
    ++changes;
    due = Clock::now() + settle;
  }

  // One shortcut per id, in the order the ids were first added; later registrations of an id
  // share the first one's description and trigger.
  std::vector<Shortcut> wanted_locked() const {
    std::vector<Shortcut> out;
    for (const Registration& r : registrations)
      if (std::none_of(out.begin(), out.end(), [&](const Shortcut& s) { return s.id == r.shortcut.id; }))
        out.push_back(r.shortcut);
    return out;
  }
  std::vector<Shortcut> wanted() {
    std::lock_guard lock(mutex);
    return wanted_locked();
  }

  void activate(const std::string& id) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex);
      for (const Registration& r : registrations)
        if (r.shortcut.id == id) callbacks.push_back(r.callback);
    }
    if (callbacks.empty()) return;
    worker.post([callbacks = std::move(callbacks), report = report] {
      for (const auto& callback : callbacks) run_hotkey_callback(callback, report);
    });
  }
};

// The portal thread's side: the bus connection, the open session and what it holds.
class PortalHotkeyService::Impl::Session {
 public:
  explicit Session(Impl& service) : s_(service) {}

  // Brings the desktop's session in line with the wanted set. Reports a failure; never throws.
  // A set that the desktop refused, or lost with the bus, is not offered again until it changes:
  // the second binding pass of a start, which adds the same shortcuts, must not ask the user twice.
  void sync(std::uint64_t change) {
    const std::vector<Shortcut> wanted = s_.wanted();
    if (wanted == attempted_) {
      std::string why;
      {
        std::lock_guard lock(s_.mutex);
        why = s_.outcome;
      }
      s_.reach(change, why);  // as it was: a refused set is not offered again
      return;
    }
    attempted_ = wanted;
    change_ = change;
    try {
      close_session();
      if (wanted.empty()) {
        s_.reach(change, "");
        return;
      }
      connect();
      open_session(wanted);
      bind(wanted);
    } catch (const PortalRefused& e) {
      s_.reach(change, e.what());
      close_session();
    } catch (const Superseded&) {
      close_session();
    }
  }

  // Dispatches what the bus has, or else sleeps until the bus or the service has news or `until`.
  void pump(std::optional<Clock::time_point> until) {
    try {
      if (dispatch()) return;
    } catch (const PortalRefused& e) {
      // Only a loss that takes live hotkeys with it is news to the user.
      if (!session_.empty()) s_.report(std::string("[ERROR] Hotkeys unavailable: ") + e.what());
      session_.clear();
      std::lock_guard lock(s_.mutex);
      s_.outcome = e.what();
      return;
    }
    wait(until);
  }

  void close_session() {
    if (session_.empty()) return;
    const std::string path = std::move(session_);
    session_.clear();
    closed_slot_.reset();
    if (!bus_) return;
    BusError error;
    // A session the portal no longer knows is as closed as it gets.
    sd_bus_call_method(bus_.get(), kPortalName, path.c_str(), kSessionInterface, "Close", error.get(), nullptr, "");
  }

 private:
  void connect() {
    if (bus_) return;
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    if (r < 0) throw PortalRefused("cannot connect to the session bus: " + errno_text(r));
    bus_.reset(raw);
    sd_bus_set_method_call_timeout(raw, kCallTimeoutUsec);
    const char* unique = nullptr;
    r = sd_bus_get_unique_name(raw, &unique);
    if (r < 0) {
      bus_.reset();
      throw PortalRefused("cannot connect to the session bus: " + errno_text(r));
    }
    // Request handles are predictable: /org/freedesktop/portal/desktop/request/SENDER/TOKEN with
    // the unique name's ':' dropped and '.' as '_'. Watching the path before the call leaves no
    // gap in which a quick Response could be missed.
    sender_ = std::string(unique + 1);
    std::replace(sender_.begin(), sender_.end(), '.', '_');
    sd_bus_slot* slot = nullptr;
    r = sd_bus_match_signal(raw, &slot, nullptr, kPortalPath, kShortcutsInterface, nullptr, &Session::on_signal, this);
    if (r < 0) {
      bus_.reset();
      throw PortalRefused("cannot watch the desktop portal's signals: " + errno_text(r));
    }
    signals_slot_.reset(slot);
  }

  std::string next_token() { return "wendrel" + std::to_string(::getpid()) + "_" + std::to_string(++tokens_); }

  SlotPtr watch_request(const std::string& path, Response& response) {
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal(bus_.get(), &slot, nullptr, path.c_str(), kRequestInterface, "Response", &on_response,
                                &response);
    if (r < 0) throw PortalRefused("cannot watch a desktop portal request: " + errno_text(r));
    return SlotPtr(slot);
  }

  // The handle a call returned; an old portal that ignores the token gets watched there instead.
  void follow_handle(sd_bus_message* reply, std::string& path, SlotPtr& slot, Response& response) {
    const char* handle = nullptr;
    if (sd_bus_message_read(reply, "o", &handle) < 0 || !handle)
      throw PortalRefused("the desktop portal answered a request without its handle");
    if (path != handle) {
      path = handle;
      slot = watch_request(path, response);
    }
  }

  void await(Response& response, const std::string& path, const std::vector<Shortcut>& asked) {
    while (!response.answered) {
      if (superseded(asked)) {
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_method_call(bus_.get(), &m, kPortalName, path.c_str(), kRequestInterface, "Close") >= 0) {
          MessagePtr close(m);
          sd_bus_message_set_expect_reply(m, 0);
          sd_bus_send(bus_.get(), m, nullptr);
        }
        throw Superseded{};
      }
      if (!dispatch()) wait(std::nullopt);
    }
  }

  bool superseded(const std::vector<Shortcut>& asked) {
    std::lock_guard lock(s_.mutex);
    return s_.stopping || s_.wanted_locked() != asked;
  }

  void open_session(const std::vector<Shortcut>& asked) {
    const std::string token = next_token();
    const std::string session_token = "session_" + token;
    std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
    Response response;
    SlotPtr watch = watch_request(path, response);
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus_.get(), kPortalName, kPortalPath, kShortcutsInterface, "CreateSession", error.get(),
                               &raw, "a{sv}", 2, "handle_token", "s", token.c_str(), "session_handle_token", "s",
                               session_token.c_str());
    MessagePtr reply(raw);
    if (r < 0) throw call_refused("CreateSession", r, error);
    follow_handle(raw, path, watch, response);
    await(response, path, asked);
    if (response.code != 0) throw PortalRefused(response_reason("the shortcuts session", response.code));
    if (!response.session_handle || response.session_handle->empty())
      throw PortalRefused("the desktop portal created a shortcuts session without a handle");
    session_ = *response.session_handle;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus_.get(), &slot, nullptr, session_.c_str(), kSessionInterface, "Closed",
                            &Session::on_session_closed, this) >= 0)
      closed_slot_.reset(slot);
  }

  void bind(const std::vector<Shortcut>& wanted) {
    const std::string token = next_token();
    std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
    Response response;
    SlotPtr watch = watch_request(path, response);

    sd_bus_message* raw_call = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw_call, kPortalName, kPortalPath, kShortcutsInterface,
                                           "BindShortcuts");
    if (r < 0) throw PortalRefused("cannot build the shortcut list: " + errno_text(r));
    MessagePtr call(raw_call);
    r = append_shortcuts(raw_call, wanted, token);
    if (r < 0) throw PortalRefused("cannot build the shortcut list: " + errno_text(r));

    BusError error;
    sd_bus_message* raw_reply = nullptr;
    r = sd_bus_call(bus_.get(), raw_call, 0, error.get(), &raw_reply);
    MessagePtr reply(raw_reply);
    if (r < 0) throw call_refused("BindShortcuts", r, error);
    follow_handle(raw_reply, path, watch, response);
    s_.reach(change_, "");  // the rest is the user's
    await(response, path, wanted);
    if (response.code != 0) throw PortalRefused(response_reason("the shortcuts", response.code));
    report_bound(wanted, response.shortcuts.value_or(Assignments{}));
  }

  int append_shortcuts(sd_bus_message* m, const std::vector<Shortcut>& wanted, const std::string& token) {
    int r = sd_bus_message_append(m, "o", session_.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sa{sv})");
    for (const Shortcut& s : wanted) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sa{sv}");
      if (r >= 0) r = sd_bus_message_append(m, "s", s.id.c_str());
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", "description", "s", s.description.c_str());
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", "preferred_trigger", "s", s.trigger.c_str());
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "s", "");
    if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "handle_token", "s", token.c_str());
    return r;
  }

  // Lines for what differs from what the engine asked: a trigger the desktop chose instead, a
  // shortcut it left without a key; then how many are live.
  void report_bound(const std::vector<Shortcut>& wanted, const Assignments& assigned) {
    known_.clear();
    for (const Shortcut& s : wanted) known_[s.id] = s.trigger;
    report_assignments(assigned);
    std::size_t live = 0;
    for (const Shortcut& s : wanted) {
      const bool present = std::any_of(assigned.begin(), assigned.end(), [&](const auto& a) { return a.first == s.id; });
      if (present)
        ++live;
      else
        s_.report("[WARN] Hotkey " + s.id + ": the desktop bound no key to it");
    }
    s_.report("[OK] Hotkeys bound by the desktop portal: " + std::to_string(live) + " of " +
              std::to_string(wanted.size()));
  }

  void report_assignments(const Assignments& assigned) {
    for (const auto& [id, trigger] : assigned) {
      auto known = known_.find(id);
      if (trigger.empty() || known == known_.end() || comparable(known->second) == comparable(trigger)) continue;
      s_.report("[INFO] Hotkey " + id + ": desktop assigned '" + trigger + "'");
      known->second = trigger;
    }
  }

  // Dispatches every message the bus holds. True when there was one. Throws PortalRefused, with
  // the connection dropped, when the bus is gone.
  bool dispatch() {
    if (!bus_) return false;
    bool any = false;
    for (;;) {
      int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0 || sd_bus_is_open(bus_.get()) <= 0) lost(r < 0 ? r : -ECONNRESET);
      if (r == 0) return any;
      any = true;
    }
  }

  [[noreturn]] void lost(int r) {
    signals_slot_.reset();
    closed_slot_.reset();
    bus_.reset();
    throw PortalRefused("lost the session bus (" + errno_text(r) + ")");
  }

  void wait(std::optional<Clock::time_point> until) {
    pollfd fds[2] = {{s_.wake_fd, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    int timeout_ms = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (bus_) {
      fds[1].fd = sd_bus_get_fd(bus_.get());
      int events = sd_bus_get_events(bus_.get());
      fds[1].events = static_cast<short>(events < 0 ? POLLIN : events);
      count = 2;
      std::uint64_t bus_until = 0;
      if (sd_bus_get_timeout(bus_.get(), &bus_until) > 0 && bus_until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
        const int bus_ms = bus_until > now_usec ? static_cast<int>((bus_until - now_usec + 999) / 1000) : 0;
        timeout_ms = timeout_ms < 0 ? bus_ms : std::min(timeout_ms, bus_ms);
      }
    }
    if (::poll(fds, count, timeout_ms) > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t ignored = 0;
      [[maybe_unused]] ssize_t n = ::read(s_.wake_fd, &ignored, sizeof ignored);
    }
  }

  static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Session*>(userdata);
    try {
      const char* session = nullptr;
      if (sd_bus_message_read(m, "o", &session) < 0 || !session || self->session_ != session) return 0;
      if (sd_bus_message_is_signal(m, kShortcutsInterface, "Activated")) {
        const char* id = nullptr;
        if (sd_bus_message_read(m, "s", &id) >= 0 && id) self->s_.activate(id);
      } else if (sd_bus_message_is_signal(m, kShortcutsInterface, "ShortcutsChanged")) {
        Assignments changed;
        if (read_assignments(m, changed) >= 0) self->report_assignments(changed);
      }
    } catch (...) {
      // Never unwind into sd-bus; a lost signal is the worst outcome.
    }
    return 0;
  }

  static int on_session_closed(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Session*>(userdata);
    try {
      if (self->session_.empty()) return 0;
      self->session_.clear();
      self->s_.report("[ERROR] Hotkeys unavailable: the desktop closed the shortcuts session");
    } catch (...) {
    }
    return 0;
  }

  Impl& s_;
  BusPtr bus_;
  std::string sender_;
  SlotPtr signals_slot_;
  SlotPtr closed_slot_;
  std::string session_;                        // the open session's handle; empty when none
  std::vector<Shortcut> attempted_;            // the set of the latest sync, bound or not
  std::map<std::string, std::string> known_;   // id -> the trigger the desktop last told of
  std::uint64_t tokens_ = 0;
  std::uint64_t change_ = 0;                   // the change the sync in progress serves
};

void PortalHotkeyService::Impl::start() {
  if (thread.joinable()) return;
  worker.start();
  if (wake_fd < 0) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) throw HotkeyError(std::string("desktop portal hotkeys: cannot create an event: ") + std::strerror(errno));
  }
  thread = std::thread([this] { serve(); });
}

void PortalHotkeyService::Impl::serve() {
  Session portal(*this);
  for (;;) {
    std::uint64_t target = 0;
    Clock::time_point when;
    bool pending = false;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      target = changes;
      when = due;
      pending = target != handled;
    }
    if (pending && Clock::now() >= when) {
      portal.sync(target);
      std::lock_guard lock(mutex);
      handled = target;
      settled.notify_all();
      continue;
    }
    portal.pump(pending ? std::optional(when) : std::nullopt);
  }
  portal.close_session();
}

void PortalHotkeyService::Impl::stop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  if (thread.joinable()) {
    wake();
    thread.join();
  }
  if (wake_fd >= 0) ::close(wake_fd);
  wake_fd = -1;
}

PortalHotkeyService::PortalHotkeyService() : PortalHotkeyService(Report{}) {}

PortalHotkeyService::PortalHotkeyService(Report report) {
  if (!report) report = [reports = reports()](const std::string& line) { reports->line(line); };
  impl_ = std::make_shared<Impl>(std::move(report));
}

PortalHotkeyService::~PortalHotkeyService() { impl_->stop(); }

void PortalHotkeyService::add(const std::string& text, std::function<void()> callback, bool suppress) {
  add_labelled(text, HotkeyLabel{portal_shortcut_id(text), text}, std::move(callback), suppress);
}

void PortalHotkeyService::add_labelled(const std::string& text, const HotkeyLabel& label,
                                       std::function<void()> callback, bool suppress) {
  if (suppress) throw HotkeyError("suppressing keys is not supported by the desktop portal");
  std::optional<std::string> trigger = portal_trigger(text);
  if (!trigger) {
    impl_->report("[WARN] Hotkey '" + text + "' cannot be offered to the desktop portal - skipped");
    throw HotkeyError("cannot use hotkey '" + text + "': the desktop portal needs a key besides the modifiers");
  }
  Shortcut shortcut{label.id.empty() ? portal_shortcut_id(text) : label.id,
                    label.description.empty() ? text : label.description, std::move(*trigger)};
  std::lock_guard lock(impl_->mutex);
  impl_->start();
  impl_->registrations.push_back({text, std::move(shortcut), std::move(callback)});
  impl_->changed(kSettle);
  impl_->wake();
}

void PortalHotkeyService::remove(const std::string& text) {
  std::unique_lock lock(impl_->mutex);
  auto& regs = impl_->registrations;
  auto it = std::find_if(regs.begin(), regs.end(), [&](const Impl::Registration& r) { return r.text == text; });
  if (it == regs.end()) throw HotkeyError("hotkey '" + text + "' is not bound");
  regs.erase(it);
  const bool last = regs.empty();
  impl_->changed(last ? Clock::duration::zero() : std::chrono::duration_cast<Clock::duration>(kSettle));
  if (!impl_->thread.joinable()) return;
  impl_->wake();
  if (!last) return;
  const std::uint64_t change = impl_->changes;
  impl_->settled.wait_for(lock, kCloseWait, [&] { return impl_->handled >= change || impl_->stopping; });
}

std::string PortalHotkeyService::await_binding(double seconds) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->thread.joinable()) return {};
  const std::uint64_t change = impl_->changes;
  ++impl_->awaiting;
  const bool reached = impl_->settled.wait_for(lock, std::chrono::duration<double>(seconds),
                                               [&] { return impl_->reached >= change || impl_->stopping; });
  --impl_->awaiting;
  if (!reached) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return std::string("the session bus or its desktop portal did not answer within ") + text +
           " s; the hotkeys go on being offered in the background";
  }
  return impl_->stopping ? std::string() : impl_->outcome;
}

bool PortalHotkeyService::wait_until_settled(double timeout_seconds) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->thread.joinable()) return true;
  return impl_->settled.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                                 [&] { return impl_->handled == impl_->changes; });
}

bool session_bus_offers_global_shortcuts() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return false;
  BusPtr bus(raw);
  sd_bus_message* raw_call = nullptr;
  if (sd_bus_message_new_method_call(raw, &raw_call, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get") < 0)
    return false;
  MessagePtr call(raw_call);
  if (sd_bus_message_append(raw_call, "ss", kShortcutsInterface, "version") < 0) return false;
  BusError error;
  sd_bus_message* raw_reply = nullptr;
  int r = sd_bus_call(raw, raw_call, kProbeTimeoutUsec, error.get(), &raw_reply);
  MessagePtr reply(raw_reply);
  return r >= 0;
}

}  // namespace wendrel
