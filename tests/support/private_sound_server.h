#pragma once

// A sound server of a test's own, made by scripts/sound_server.sh in a private folder, which the
// test may kill and start again. Removed with the object.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace wendrel::testing {

class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    std::random_device entropy;
    dir_ = std::filesystem::temp_directory_path() / ("wendrel_server_" + std::to_string(entropy()));
    started_ = run("start");
  }
  ~PrivateSoundServer() {
    resume();  // a stopped server would hold its stop back
    run("stop");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool started() const { return started_; }
  // libpulse's server string for it.
  std::string address() const { return "unix:" + (dir_ / "sound" / "runtime" / "native").string(); }

  // As a crash would: no goodbye to the clients, the socket file left behind.
  void kill() { send(SIGKILL); }
  bool start() { return run("start"); }
  // As a hung server would: its connections stay open and nothing answers, until resume().
  void stop() { send(SIGSTOP); }
  void resume() { send(SIGCONT); }

 private:
  void send(int signal) const {
    std::ifstream pid_file(dir_ / "sound" / "pulse.pid");
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) ::kill(pid, signal);
  }

  bool run(const char* what) const {
    const auto script = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" /
                        "sound_server.sh";
    const std::string command = "WENDREL_SOUND_DIR='" + (dir_ / "sound").string() + "' bash '" + script.string() +
                                "' " + what + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  std::filesystem::path dir_;
  bool started_ = false;
};

}  // namespace wendrel::testing
