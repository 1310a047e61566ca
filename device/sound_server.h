#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wendrel {

// A sink or source of the desktop's sound server (PulseAudio, or PipeWire's PulseAudio server).
struct ServerDevice {
  std::string name;         // the server's name for it, unique among sinks and among sources
  std::string description;  // what desktops show
  bool source = false;      // recorded from, rather than played into
  bool monitor = false;     // the monitor source of a sink
  int channels = 0;
  int sample_rate = 0;
  // A virtual source: a source that is played into (PipeWire's Audio/Source/Virtual), so one
  // node is both what an application records as its microphone and what feeds it.
  bool fed = false;
};

// A module loaded into the server, with the arguments it was loaded with.
struct ServerModule {
  std::uint32_t index = 0;
  std::string name;
  std::string argument;
};

// Where the sound server keeps a device of the layer, so that its presence can be watched.
struct ServerPlace {
  enum class Kind {
    kNone,     // not behind the sound server (a hardware device, any device on Windows)
    kDefault,  // the server's default sink or source: there while the server is
    kSink,
    kSource,
    kSourceFeed,  // a virtual source (ServerDevice::fed) as the device played into
  };
  Kind kind = Kind::kNone;
  std::string name;  // of the sink or source

  bool operator==(const ServerPlace&) const = default;
};

// The sound server as the device layer sees it: which devices it has now, and modules loaded and
// unloaded on request. One per process, made at first use. It connects when asked to watch, and
// after the server went away it connects again on its own every 0.2 s until it is back.
class SoundServer {
 public:
  // How long a host's call waits for one answer of the server by default: a server that is
  // stopped (not gone) keeps its connections open and never answers, and the host's call must
  // come back well within a second.
  static constexpr double kAnswerWait = 0.8;

  // What one round trip to the server found.
  enum class Answer {
    kAnswers,  // connected, and it answered in time
    kAbsent,   // no server to talk to: nothing that goes through it can hang
    kSilent,   // there is one (or a connection is under way) but it did not answer in time
  };

  virtual ~SoundServer() = default;

  // Starts watching; returns at once. Nothing is started before the first call.
  virtual void watch() = 0;
  // True while connected. Before the first connection attempt has an outcome: false.
  virtual bool connected() = 0;
  // Whether the place is there now (kNone: always false; the caller cannot tell).
  virtual bool present(const ServerPlace& place) = 0;
  // True from a failed connection attempt until a connection succeeds: the server is not there,
  // nor its devices, even when it was never reached. Before the first attempt has an outcome:
  // false, as the server is not known to be missing yet.
  virtual bool unreachable() { return false; }
  // Connections made so far. One more than a stream saw when it was opened means the server went
  // away in between, and the stream's own connection with it.
  virtual std::uint64_t connections() { return 0; }
  // `changed` runs on the server's own thread after every change the server reports, and after a
  // loss or a new connection. It must not call back into this object's waiting functions.
  virtual void on_change(std::function<void()> changed) = 0;

  // Asks the server for a trivial answer, waiting at most `seconds`. While an earlier round trip
  // is still unanswered after `seconds`, answers kSilent at once: callers in a row then do not
  // each wait again for a server that is stopped.
  virtual Answer ping([[maybe_unused]] double seconds) { return connected() ? Answer::kAnswers : Answer::kAbsent; }

  // The sinks and sources now. Starts watching; waits up to `seconds` for the connection and
  // for the answer. Throws DeviceError when no server answers.
  virtual std::vector<ServerDevice> devices(double seconds = kAnswerWait) = 0;
  // What the server calls itself ("pulseaudio", "PulseAudio (on PipeWire 0.3.65)"), waiting as
  // devices() does. Empty where the server cannot say.
  virtual std::string product(double seconds = kAnswerWait) {
    (void)seconds;
    return {};
  }
  // The modules loaded now, waiting as devices() does.
  virtual std::vector<ServerModule> modules(double seconds = kAnswerWait) {
    (void)seconds;
    return {};
  }
  // Loads a module with its arguments and returns the module's index, once the server has made
  // what it makes, waiting at most `seconds` for the answer. Throws DeviceError with the server's
  // reason (PulseAudio answers "Module initialization failed" for any refusal).
  virtual std::uint32_t load_module(const std::string& name, const std::string& arguments,
                                    double seconds = kAnswerWait) = 0;
  // Unloads a module, waiting at most `seconds` for the answer. Without a connection now, it
  // fails at once: a server that went away took its modules with it.
  virtual void unload_module(std::uint32_t index, double seconds) = 0;
  // Waits up to `seconds` until the place is there; true when it is.
  virtual bool wait_present(const ServerPlace& place, double seconds) = 0;
};

// The process's sound server, or nullptr where the engine speaks to none (Windows).
std::shared_ptr<SoundServer> sound_server();

// A connection of its own to the server at `address` (libpulse's server string), for tests.
std::shared_ptr<SoundServer> open_sound_server(const std::string& address);

}  // namespace wendrel
