#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/realtime.h"

namespace wendrel {

// The kernel's id of a thread: the tid on Linux, the thread id on Windows.
using ThreadId = std::int64_t;

// What the scheduler gives a thread that moves audio on a deadline.
struct ThreadPriority {
  enum class Kind {
    kUnknown,   // its thread has not run a block yet
    kNormal,    // what every thread gets
    kRaised,    // above normal but not real-time (a nice level, a Windows priority class)
    kRealtime,  // real-time: SCHED_FIFO on Linux, MMCSS or time-critical on Windows
  };
  Kind kind = Kind::kUnknown;
  // How it got it ("SCHED_FIFO 5 through RealtimeKit"), or for a thread left below real time why
  // and what the user can do about it.
  std::string detail;
};

// The weaker of two known priorities, which is what audio that passes threads with both can count
// on; an unknown one gives way to the other.
inline ThreadPriority weaker_priority(const ThreadPriority& a, const ThreadPriority& b) {
  if (a.kind == ThreadPriority::Kind::kUnknown) return b;
  if (b.kind == ThreadPriority::Kind::kUnknown) return a;
  return b.kind < a.kind ? b : a;
}

// The priority the engine asks for: above every ordinary thread, below the sound servers (which
// run their own at 5 and up under PulseAudio, PipeWire and JACK) and far below the kernel's.
inline constexpr int kAudioThreadPriority = 4;

// The calling thread's id. A callback calls it on its thread's first block only: a system call
// that never waits, made once per stream start, since the driver's thread has no start hook.
ThreadId current_thread_id() noexcept WENDREL_NONBLOCKING;

// Whether this process may make a thread real-time itself (within RLIMIT_RTPRIO, or with
// CAP_SYS_NICE), so a driver can create its threads real-time from the start.
bool may_set_realtime_directly();

// Asks for real-time priority for one thread of this process, from any thread: directly when the
// process may, else through RealtimeKit on the system bus (with RLIMIT_RTTIME set first, as it
// demands), else a raised nice level through RealtimeKit; else the thread runs on as it was.
// Waits on the system bus for at most half a second: never from a real-time thread.
ThreadPriority raise_audio_thread(ThreadId thread);

// Bounds how long a real-time thread of this process may run without sleeping, as RealtimeKit
// demands before it raises a thread: RLIMIT_RTTIME's hard limit at `usec_max`, the soft one at
// half, where the threads raised so far are demoted to normal priority rather than the process
// ended (unless the host handles SIGXCPU itself). raise_audio_thread calls it before it asks
// RealtimeKit. Linux only.
bool limit_real_time_runs(std::int64_t usec_max, std::string& why);

// The threads of this process with a given name (Linux: /proc/self/task/*/comm), to find the
// threads a driver starts for a stream; empty where threads are not listed so.
std::vector<ThreadId> threads_named(const std::string& name);

}  // namespace wendrel
