#include <sched.h>
#include <sys/resource.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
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

// RealtimeKit makes a thread real-time only for a process whose RLIMIT_RTTIME is at most its own
// maximum: a real-time thread that runs that long without sleeping gets SIGXCPU, so a runaway
// thread cannot take a core for good. Audio callbacks sleep every period, far below it.
bool limit_realtime_run(std::int64_t usec_max, std::string& why) {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) {
    why = "cannot read RLIMIT_RTTIME: " + errno_text(errno);
    return false;
  }
  const rlim_t most = static_cast<rlim_t>(usec_max);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= most && limit.rlim_cur <= most) return true;
  limit.rlim_cur = limit.rlim_max = most;
  if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
    why = "cannot set RLIMIT_RTTIME: " + errno_text(errno);
    return false;
  }
  return true;
}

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
  if (!limit_realtime_run(rttime_max, refused)) return normal("RealtimeKit cannot be asked (" + refused + ")");
  {
    BusError error;
    const int r = sd_bus_call_method(bus.get(), kRtkitService, kRtkitPath, kRtkitService, "MakeThreadRealtime",
                                     &error.error, nullptr, "tu", static_cast<std::uint64_t>(thread), priority);
    if (r >= 0) {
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
  if (sched_setscheduler(static_cast<pid_t>(thread), SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0)
    return {ThreadPriority::Kind::kRealtime, "SCHED_FIFO " + std::to_string(kAudioThreadPriority)};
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
