#pragma once

// The texts of the playback threads that the host reads in the forms of its own Python threads:
// their names and the report of a failure. Kept here, in one place, so that the rest of the output
// code speaks plain C++ and only this file follows Python's conventions.

#include <string>
#include <string_view>
#include <vector>

namespace wendrel {

// "Thread-<number> (<target>)", as Python's threading names a thread made for a target function.
std::string python_thread_name(unsigned long long number, std::string_view target);

// The layout of a Python traceback:
//   Traceback (most recent call last):
//     in <outermost function>
//     ...
//   <error type>: <error text>
std::string python_traceback(const std::vector<const char*>& calls, std::string_view type, std::string_view text);

// What Python's threading prints on standard error for a failure that ends a thread.
std::string python_thread_failure_report(std::string_view thread_name, std::string_view traceback);

}  // namespace wendrel
