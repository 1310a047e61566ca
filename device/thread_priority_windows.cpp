#include <windows.h>

#include <string>
#include <vector>

#include "device/thread_priority.h"

namespace wendrel {
namespace {

std::string last_error_text() { return "error " + std::to_string(GetLastError()); }

}  // namespace

ThreadId current_thread_id() noexcept WENDREL_NONBLOCKING {
  WENDREL_UNCHECKED_EFFECTS_BEGIN
  return static_cast<ThreadId>(GetCurrentThreadId());
  WENDREL_UNCHECKED_EFFECTS_END
}

// Windows has no limit to stay within: any process may raise its own threads.
bool may_set_realtime_directly() { return true; }

// MMCSS is joined by a thread itself (AvSetMmThreadCharacteristics acts on the calling thread), and
// a driver's callback thread runs only the callback, which must not wait on the MMCSS service. So
// PortAudio's threads keep what their host API gives them (WASAPI's joins "Pro Audio" on its own)
// and are raised to time-critical from outside when they are below it.
ThreadPriority raise_audio_thread(ThreadId thread) {
  HANDLE handle = OpenThread(THREAD_SET_LIMITED_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION, FALSE,
                             static_cast<DWORD>(thread));
  if (!handle) return {ThreadPriority::Kind::kUnknown, "the thread has ended"};
  ThreadPriority got;
  const int before = GetThreadPriority(handle);
  if (before != THREAD_PRIORITY_ERROR_RETURN && before >= THREAD_PRIORITY_TIME_CRITICAL)
    got = {ThreadPriority::Kind::kRealtime, "time-critical, as its host API made it"};
  else if (SetThreadPriority(handle, THREAD_PRIORITY_TIME_CRITICAL))
    got = {ThreadPriority::Kind::kRealtime, "time-critical"};
  else
    got = {ThreadPriority::Kind::kNormal, "cannot raise the thread's priority (" + last_error_text() + ")"};
  CloseHandle(handle);
  return got;
}

std::vector<ThreadId> threads_named(const std::string&) { return {}; }

}  // namespace wendrel
