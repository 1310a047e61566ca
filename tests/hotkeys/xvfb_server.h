#pragma once

// A private X server for tests: Xvfb on a display number it picks itself, so parallel test runs
// and other servers on the machine never collide.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace wendrel::testing_x11 {

class XvfbServer {
 public:
  // display() is empty when Xvfb is not installed or did not start.
  explicit XvfbServer(std::vector<std::string> extra_args = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    // Everything the child needs is made before fork: other threads of the test may hold locks.
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                     "-screen", "0", "320x240x24"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ > 0) display_ = read_display_number(fds[0]);
    close(fds[0]);
  }

  ~XvfbServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }

  // Runs xdotool against this server; true when it succeeded.
  bool xdotool(const std::string& args) const {
    std::string command = "DISPLAY=" + display_ + " xdotool " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  static bool xdotool_installed() { return std::system("command -v xdotool >/dev/null 2>&1") == 0; }

 private:
  static std::string read_display_number(int fd) {
    std::string number;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return "";
      char c = 0;
      if (read(fd, &c, 1) != 1) return "";
      if (c == '\n') return number.empty() ? "" : ":" + number;
      number.push_back(c);
    }
  }

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace wendrel::testing_x11
