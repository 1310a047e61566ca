#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "device/thread_priority.h"

namespace wendrel {
namespace {

constexpr const char* kRtkitService = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";
constexpr std::uint64_t kBusTimeoutUsec = 500'000;
// What PulseAudio asks RealtimeKit for when real time is refused; RealtimeKit caps it.
constexpr int kRaisedNice = -11;
constexpr int kCapSysNice = 23;

std::string errno_text(int err) { return std::strerror(err); }

bool has_cap_sys_nice() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    try {
      return (std::stoull(line.substr(7), nullptr, 16) >> kCapSysNice) & 1u;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

std::uint64_t rtprio_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0) return 0;
  return limit.rlim_cur;
}

// An sd-bus connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), closed at scope end.
class SystemBus {
 public:
  SystemBus() {
    error_ = sd_bus_open_system(&bus_);
    if (error_ >= 0) sd_bus_set_method_call_timeout(bus_, kBusTimeoutUsec);
  }
  ~SystemBus() { sd_bus_flush_close_unref(bus_); }
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  sd_bus* get() const { return bus_; }
  int error() const { return error_; }

 private:
  sd_bus* bus_ = nullptr;
  int error_ = 0;
};

// One sd_bus_error, freed at scope end; its text is the bus's own or errno's.
struct BusError {
  sd_bus_error error{nullptr, nullptr, 0};
  ~BusError() { sd_bus_error_free(&error); }
  std::string text(int r) const {
    if (sd_bus_error_is_set(&error)) return error.message ? error.message : error.name;
    return errno_text(-r);
  }
};

template <class T>
bool rtkit_property(sd_bus* bus, const char* name, char type, T& value, std::string& why) {
  BusError error;
  const int r = sd_bus_get_property_trivial(bus, kRtkitService, kRtkitPath, kRtkitService, name, &error.error, type,
                                            &value);
  if (r < 0) why = error.text(r);
  return r >= 0;
}

// The threads this process made real-time, for the demotion below: a fixed table, as a signal
// handler may not allocate. A slot may outlive its thread; demoting a thread that took its id
// later only gives that thread the normal priority it has anyway.
constexpr std::size_t kRememberedThreads = 64;
std::array<std::atomic<pid_t>, kRememberedThreads> raised_threads{};
std::atomic<std::size_t> next_raised{0};

void remember_raised(ThreadId thread) {
  raised_threads[next_raised.fetch_add(1) % kRememberedThreads].store(static_cast<pid_t>(thread));
}

// A real-time thread that runs past RLIMIT_RTTIME's soft limit without sleeping gets SIGXCPU, which
// ends the process unless handled, and SIGKILL at the hard limit. PortAudio's ALSA thread can spin
// so in a failed xrun recovery on a device that went away (PortAudio issue #1037); demoting the
// engine's threads to normal priority lets the host live on, with that thread no longer holding a
// core, and stops the count before the hard limit.
extern "C" void demote_raised_threads(int) {
  const int saved = errno;
  const sched_param normal{0};
  for (auto& slot : raised_threads) {
    const pid_t thread = slot.load(std::memory_order_relaxed);
    if (thread) sched_setscheduler(thread, SCHED_OTHER, &normal);
  }
  errno = saved;
}

// Once, and only where the host left SIGXCPU's default (which ends the process) in place.
void demote_on_overrun() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGXCPU, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = &demote_raised_threads;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGXCPU, &action, nullptr);
  });
}

}  // namespace

// RealtimeKit makes a thread real-time only for a process whose RLIMIT_RTTIME is at most its own
// maximum, so that a runaway real-time thread cannot take a core for good. Audio callbacks sleep
// every period, far below it. The soft limit is half of it: there the engine's threads are
// demoted (demote_on_overrun) before the hard limit kills the process.
bool limit_real_time_runs(std::int64_t usec_max, std::string& why) {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) {
    why = "cannot read RLIMIT_RTTIME: " + errno_text(errno);
    return false;
  }
  demote_on_overrun();
  const rlim_t most = static_cast<rlim_t>(usec_max);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= most && limit.rlim_cur <= most / 2) return true;
  limit.rlim_max = limit.rlim_max == RLIM_INFINITY ? most : std::min(limit.rlim_max, most);
  limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max / 2);
  if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
    why = "cannot set RLIMIT_RTTIME: " + errno_text(errno);
    return false;
  }
  return true;
}

namespace {

ThreadPriority through_rtkit(ThreadId thread, const std::string& direct_why) {
  const std::string advice = "; add the user to the audio group with an rtprio limit, or install rtkit";
  auto normal = [&](const std::string& why) {
    return ThreadPriority{ThreadPriority::Kind::kNormal, direct_why + ", and " + why + advice};
  };
  SystemBus bus;
  if (bus.error() < 0) return normal("no system bus for RealtimeKit (" + errno_text(-bus.error()) + ")");
  std::int32_t max_priority = 0;
  std::int64_t rttime_max = 0;
  std::string why;
  if (!rtkit_property(bus.get(), "MaxRealtimePriority", 'i', max_priority, why) ||
      !rtkit_property(bus.get(), "RTTimeUSecMax", 'x', rttime_max, why))
    return normal("RealtimeKit is unavailable (" + why + ")");
  const std::uint32_t priority = static_cast<std::uint32_t>(std::clamp(kAudioThreadPriority, 1, std::max(max_priority, 1)));
  std::string refused;
  if (!limit_real_time_runs(rttime_max, refused)) return normal("RealtimeKit cannot be asked (" + refused + ")");
  {
    BusError error;
    const int r = sd_bus_call_method(bus.get(), kRtkitService, kRtkitPath, kRtkitService, "MakeThreadRealtime",
                                     &error.error, nullptr, "tu", static_cast<std::uint64_t>(thread), priority);
    if (r >= 0) {
      remember_raised(thread);
      // RealtimeKit chooses the policy (round-robin unless told otherwise).
      const int policy = sched_getscheduler(static_cast<pid_t>(thread)) & ~SCHED_RESET_ON_FORK;
      return {ThreadPriority::Kind::kRealtime, std::string(policy == SCHED_RR ? "SCHED_RR " : "SCHED_FIFO ") +
                                                   std::to_string(priority) + " through RealtimeKit"};
    }
    refused = error.text(r);
  }
  std::int32_t min_nice = kRaisedNice;
  rtkit_property(bus.get(), "MinNiceLevel", 'i', min_nice, why);
  const std::int32_t nice = std::max(kRaisedNice, min_nice);
  BusError error;
  const int r = sd_bus_call_method(bus.get(), kRtkitService, kRtkitPath, kRtkitService, "MakeThreadHighPriority",
                                   &error.error, nullptr, "ti", static_cast<std::uint64_t>(thread), nice);
  if (r >= 0)
    return {ThreadPriority::Kind::kRaised, direct_why + ", and RealtimeKit refused real time (" + refused +
                                               ") but gave nice " + std::to_string(nice) + advice};
  return normal("RealtimeKit refused (" + refused + ")");
}

}  // namespace

ThreadId current_thread_id() noexcept WENDREL_NONBLOCKING {
  WENDREL_UNCHECKED_EFFECTS_BEGIN
  return static_cast<ThreadId>(::gettid());
  WENDREL_UNCHECKED_EFFECTS_END
}

bool may_set_realtime_directly() {
  return rtprio_limit() >= static_cast<std::uint64_t>(kAudioThreadPriority) || has_cap_sys_nice();
}

ThreadPriority raise_audio_thread(ThreadId thread) {
  // Reset on fork: a program the engine's process starts must not inherit real time.
  const sched_param param{kAudioThreadPriority};
  if (sched_setscheduler(static_cast<pid_t>(thread), SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
    remember_raised(thread);
    return {ThreadPriority::Kind::kRealtime, "SCHED_FIFO " + std::to_string(kAudioThreadPriority)};
  }
  const int err = errno;
  if (err == ESRCH) return {ThreadPriority::Kind::kUnknown, "the thread has ended"};
  const std::string direct_why = "SCHED_FIFO not allowed (" + errno_text(err) + ", RLIMIT_RTPRIO " +
                                 std::to_string(rtprio_limit()) + ")";
  return through_rtkit(thread, direct_why);
}

std::vector<ThreadId> threads_named(const std::string& name) {
  std::vector<ThreadId> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    try {
      out.push_back(std::stoll(task.path().filename().string()));
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace wendrel
