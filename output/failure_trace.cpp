#include "output/failure_trace.h"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "output/python_style.h"

namespace wendrel {
namespace {

constexpr int kMaxDepth = 16;

struct Frames {
  std::array<const char*, kMaxDepth> names{};
  int depth = 0;  // may exceed kMaxDepth; deeper names are not kept
};

thread_local Frames t_frames;
thread_local Frames t_unwound;  // the chain as the latest failure left it
thread_local bool t_unwound_valid = false;

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::vector<const char*> chain(const Frames& f) {
  const int kept = f.depth < kMaxDepth ? f.depth : kMaxDepth;
  return {f.names.begin(), f.names.begin() + kept};
}

}  // namespace

CallFrame::CallFrame(const char* function) noexcept : uncaught_at_entry_(std::uncaught_exceptions()) {
  // A new call means any earlier failure has been handled.
  t_unwound_valid = false;
  if (t_frames.depth < kMaxDepth) t_frames.names[static_cast<std::size_t>(t_frames.depth)] = function;
  ++t_frames.depth;
}

CallFrame::~CallFrame() {
  // The innermost frame that a failure unwinds sees the whole chain; keep it for the handler.
  if (std::uncaught_exceptions() > uncaught_at_entry_ && !t_unwound_valid) {
    t_unwound = t_frames;
    t_unwound_valid = true;
  }
  --t_frames.depth;
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string failure_trace(const std::exception_ptr& failure) {
  std::string type;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    type = demangle(typeid(e).name());
  } catch (...) {
    type = "unknown exception";
  }
  const std::vector<const char*> calls = chain(t_unwound_valid ? t_unwound : t_frames);
  t_unwound_valid = false;
  return python_traceback(calls, type, failure_text(failure));
}

}  // namespace wendrel
