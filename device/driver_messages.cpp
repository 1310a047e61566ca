#include "device/driver_messages.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

namespace wendrel {
namespace {

// Messages kept until the engine names its log folder; PortAudio's first probe alone prints a few
// dozen lines on a desktop.
constexpr std::size_t kMaxPending = 500;

struct DriverLog {
  std::mutex mutex;
  std::filesystem::path path;  // empty: not known yet
  std::FILE* file = nullptr;
  bool open_failed = false;
  std::deque<std::string> pending;
};

// Never destroyed: PortAudio's and the sound server's threads may print while the process exits.
DriverLog& driver_log() {
  static DriverLog* const log = new DriverLog();
  return *log;
}

thread_local DriverMessageCapture* t_capture = nullptr;

std::string stamped(std::string_view source, std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms));
  std::string line = std::string(when) + millis + " [";
  line.append(source);
  line += "] ";
  line.append(text);
  return line;
}

// Precondition: the log's mutex is held.
void write_line(DriverLog& log, const std::string& line) {
  if (!log.file && !log.open_failed) {
    log.file = std::fopen(log.path.string().c_str(), "a");
    // A log that cannot be written loses the messages; they never fall back to stderr.
    log.open_failed = log.file == nullptr;
  }
  if (!log.file) return;
  std::fputs(line.c_str(), log.file);
  std::fputc('\n', log.file);
  std::fflush(log.file);
}

// One line: the text's own line ends become spaces, and trailing ones go.
std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

void set_driver_log(const std::filesystem::path& file) {
  DriverLog& log = driver_log();
  std::lock_guard lock(log.mutex);
  if (log.file) {
    std::fclose(log.file);
    log.file = nullptr;
  }
  log.path = file;
  log.open_failed = false;
  while (!log.pending.empty()) {
    write_line(log, log.pending.front());
    log.pending.pop_front();
  }
}

void driver_message(std::string_view source, std::string_view text, std::string_view where) {
  const std::string message = one_line(text);
  if (message.empty()) return;
  if (t_capture) t_capture->add(source, message);
  DriverLog& log = driver_log();
  std::string line = stamped(source, message);
  if (!where.empty()) {
    line += " [";
    line.append(where);
    line += "]";
  }
  std::lock_guard lock(log.mutex);
  if (log.path.empty()) {
    if (log.pending.size() == kMaxPending) log.pending.pop_front();
    log.pending.push_back(std::move(line));
    return;
  }
  write_line(log, line);
}

DriverMessageCapture::DriverMessageCapture() : outer_(t_capture) { t_capture = this; }

DriverMessageCapture::~DriverMessageCapture() { t_capture = outer_; }

void DriverMessageCapture::add(std::string_view source, std::string_view text) {
  if (source == "ALSA") alsa_.assign(text);
}

std::string DriverMessageCapture::reason() const {
  if (!alsa_.empty()) return " (ALSA: " + alsa_ + ")";
  return "";
}

}  // namespace wendrel
