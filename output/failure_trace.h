#pragma once

#include <exception>
#include <string>

namespace wendrel {

// Marks the engine function a thread is in, so that a failure report can name the chain of calls
// that led to it. Costs two thread-local stores; nothing is allocated.
class CallFrame {
 public:
  explicit CallFrame(const char* function) noexcept;
  ~CallFrame();
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

 private:
  int uncaught_at_entry_;
};

// A multi-line diagnostic for a caught failure, in the layout of Python's tracebacks
// (python_style.h): the calls, outermost first, then the error's type and text. The chain is the
// calls of this thread that the failure passed through, taken as it unwound, or
// the calls the thread is in now when nothing unwound. Call from the handler, on the failing thread.
std::string failure_trace(const std::exception_ptr& failure);

// The error's own text ("unknown error" for a failure that is not a std::exception).
std::string failure_text(const std::exception_ptr& failure);

}  // namespace wendrel
