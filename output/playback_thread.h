#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel {

// A background thread of the playback: detached, so it never holds up the process's exit, and
// observable (alive, name, bounded wait) the way the host observes its own threads.
class PlaybackThread : public std::enable_shared_from_this<PlaybackThread> {
 public:
  // Named "Thread-<n> (<target>)", n counting every playback thread of the process.
  explicit PlaybackThread(std::string_view target);

  // Runs body on a new thread. A failure escaping body ends the thread and is written with its
  // trace to standard error. Throws std::system_error when no thread can be created. Once only.
  void start(std::function<void()> body);

  bool is_alive() const;
  // Waits until the body has ended, for at most `timeout` seconds when given. True when it has
  // ended (false for a thread never started, as there is nothing to wait for).
  bool join(std::optional<double> timeout = std::nullopt) const;
  const std::string& name() const { return name_; }

 private:
  void finish();

  std::string name_;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_cv_;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace wendrel
