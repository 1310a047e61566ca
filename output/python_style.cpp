/*
 * Formats the texts the host reads in Python's style: thread names, tracebacks that list calls in
 * the order given, and the report written when a failure ends a thread.
 */
#include "output/python_style.h"

namespace wendrel {

std::string python_thread_name(unsigned long long number, std::string_view target) {
  return "Thread-" + std::to_string(number) + " (" + std::string(target) + ")";
}

std::string python_traceback(const std::vector<const char*>& calls, std::string_view type, std::string_view text) {
  std::string out = "Traceback (most recent call last):";
  for (const char* call : calls) {
    // Each call gets its own line, indented two spaces.
    out += "\n  in ";
    out += call;
  }
  out += "\n";
  out += type;
  out += ": ";
  out += text;
  return out;
}

std::string python_thread_failure_report(std::string_view thread_name, std::string_view traceback) {
  // The final newline ends the report, because report_uncaught writes this text to standard error
  // unchanged.
  return "Exception in thread " + std::string(thread_name) + ":\n" + std::string(traceback) + "\n";
}

}  // namespace wendrel
