#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace wendrel {

// PortAudio, ALSA and JACK print their diagnostics on the process's stderr, which belongs to the
// host. Redirecting file descriptor 2 around the library calls would swallow whatever the host's
// other threads write meanwhile, so each library's own printing is routed instead (see
// device/portaudio/driver_message_routes.h): every message goes to the driver log, and a message
// that explains a failed call of the device layer becomes part of that call's error text.

// The driver log from now on, created at the first message (so a run without driver messages
// leaves no file). Messages that came before are written there first.
void set_driver_log(const std::filesystem::path& file);

// One message of a sound library; `source` names the library, `where` (log only) the place in its
// code. Line ends inside the text are dropped. Any thread; never blocks for long.
void driver_message(std::string_view source, std::string_view text, std::string_view where = {});

// While one exists, the messages that arrive on its thread are also kept here, so that a failing
// call can say what the driver said. Captures nest; the innermost one collects.
class DriverMessageCapture {
 public:
  DriverMessageCapture();
  ~DriverMessageCapture();
  DriverMessageCapture(const DriverMessageCapture&) = delete;
  DriverMessageCapture& operator=(const DriverMessageCapture&) = delete;

  // The driver's own reason for a failure, " (ALSA: ...)" style, or "" when it said nothing that
  // explains one.
  std::string reason() const;

  void add(std::string_view source, std::string_view text);

 private:
  // The last ALSA message: ALSA names the cause (a server that refused, a busy device), where
  // PortAudio only traces the expression that failed.
  std::string alsa_;
  DriverMessageCapture* outer_;
};

}  // namespace wendrel
