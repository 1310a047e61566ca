#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace wendrel::testing {

// A private session bus with the test portal on it (tests/support/test_portal.py, run by the
// worktree's .venv Python). available() is false when that Python or dbus-daemon is missing.
// The launcher stops the bus and removes its folder when this object closes its standard input,
// also when the test process dies.
class PrivatePortalBus {
 public:
  PrivatePortalBus() {
    const std::filesystem::path support = std::filesystem::path(__FILE__).parent_path();
    const std::filesystem::path python = support.parent_path().parent_path() / ".venv" / "bin" / "python";
    if (!std::filesystem::exists(python) || std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) return;
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) return;
    const std::string script = (support / "test_portal.py").string();
    const std::string interpreter = python.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execl(interpreter.c_str(), interpreter.c_str(), script.c_str(), "private-bus", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    FILE* out = ::fdopen(from_child[0], "r");
    char line[1024] = {};
    if (out && std::fgets(line, sizeof line, out)) address_ = line;
    if (out) std::fclose(out);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
  }

  ~PrivatePortalBus() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  PrivatePortalBus(const PrivatePortalBus&) = delete;
  PrivatePortalBus& operator=(const PrivatePortalBus&) = delete;

  bool available() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

  // Calls a control method of the test portal (see test_portal.py) and returns the reply as
  // dbus-send prints it; arguments are strings, or whole numbers when written as "uint32:N".
  std::string control(const std::string& member, const std::vector<std::string>& args = {}) const {
    std::string command = "DBUS_SESSION_BUS_ADDRESS='" + address_ +
                          "' dbus-send --session --print-reply=literal --dest=org.freedesktop.portal.Desktop "
                          "/org/wendrel/TestPortal org.wendrel.TestPortal." + member;
    for (const std::string& a : args) command += " '" + (a.rfind("uint32:", 0) == 0 ? a : "string:" + a) + "'";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      std::size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    const auto first = out.find_first_not_of(" \n");
    const auto last = out.find_last_not_of(" \n");
    return first == std::string::npos ? "" : out.substr(first, last - first + 1);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
};

}  // namespace wendrel::testing
