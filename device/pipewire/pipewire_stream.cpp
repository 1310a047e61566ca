#include "device/pipewire/pipewire_stream.h"

#include <sched.h>

namespace wendrel::pipewire_backend {

namespace {

// What the data thread's scheduler gives it, read from another thread.
ThreadPriority priority_of(ThreadId thread) {
  if (thread == 0) return {};
  // PipeWire's RT module asks for SCHED_RESET_ON_FORK along with the class.
  const int policy = sched_getscheduler(static_cast<pid_t>(thread)) & ~SCHED_RESET_ON_FORK;
  sched_param param{};
  sched_getparam(static_cast<pid_t>(thread), &param);
  // Asked once: it reads /proc, and the stream watch asks for every stream five times a second.
  static const bool direct = may_set_realtime_directly();
  // A process that may not raise a thread itself had it raised by RealtimeKit, whether PipeWire's
  // RT module asked or the engine did.
  if (policy == SCHED_FIFO || policy == SCHED_RR)
    return {ThreadPriority::Kind::kRealtime,
            std::string(policy == SCHED_FIFO ? "SCHED_FIFO " : "SCHED_RR ") + std::to_string(param.sched_priority) +
                (direct ? "" : " through RealtimeKit") + " (PipeWire's data thread)"};
  return {ThreadPriority::Kind::kNormal,
          "PipeWire's data thread runs at normal priority: PipeWire's RT module found no way to raise it "
          "(RealtimeKit, or RLIMIT_RTPRIO)"};
}

}  // namespace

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

}  // namespace wendrel::pipewire_backend
