#include "device/virtual_microphone.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "device/audio_device.h"

#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace wendrel {
namespace {

// How long the server may take to show what a module made, or to unload one: its events follow
// the load's answer within milliseconds, and the host's call must come back within a second.
constexpr double kShowUp = SoundServer::kAnswerWait;
// A stopped server keeps the connection and never answers; the host's call must not wait on it.
constexpr double kAnswer = 0.6;

// A description inside the module arguments' quotes: the quotes themselves cannot be escaped.
std::string quotable(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '"' && c != '\'' && c != '\\') out += c;
  return out;
}

// True when the server loads no module at all: its native protocol answers a refusal with the same
// "Module initialization failed" as any failure, so a plain null sink, which fails for no other
// reason, tells them apart. Its name is short and its own: one shared with a probe of another
// call, or made of a long microphone name, would fail for that and be taken for a refusal.
bool refuses_modules(SoundServer& server) {
  const std::string probe_name =
      "wendrel_module_probe_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  try {
    server.unload_module(server.load_module("module-null-sink", "sink_name=" + probe_name), kShowUp);
    return false;
  } catch (const DeviceError&) {
    return true;
  }
}

// The modules now loaded that are `module` with `key`=`name` among their arguments, lowest index
// first: the one loaded first.
std::vector<ServerModule> loaded(SoundServer& server, const std::string& module, const std::string& key,
                                 const std::string& name) {
  std::vector<ServerModule> found;
  for (ServerModule& m : server.modules())
    if (m.name == module && (" " + m.argument + " ").find(" " + key + "=" + name + " ") != std::string::npos)
      found.push_back(std::move(m));
  std::sort(found.begin(), found.end(), [](const ServerModule& a, const ServerModule& b) { return a.index < b.index; });
  return found;
}

// Another process may have loaded the same module a moment before this one did: the server then
// names the later device "<name>.2", and the desktop shows two microphones alike. The first one
// loaded stays; a later one of ours goes again. True when ours is the one that stays.
bool first_of_its_name(SoundServer& server, std::uint32_t ours, const std::string& module, const std::string& key,
                       const std::string& name) {
  std::vector<ServerModule> alike;
  try {
    alike = loaded(server, module, key, name);
  } catch (const DeviceError&) {
    return true;  // cannot tell: keep what was made rather than lose it
  }
  if (alike.empty() || alike.front().index == ours) return true;
  try {
    server.unload_module(ours, kShowUp);
  } catch (const DeviceError&) {
  }
  return false;
}

std::uint32_t load(SoundServer& server, const std::string& module, const std::string& arguments) {
  try {
    return server.load_module(module, arguments);
  } catch (const DeviceError& e) {
    std::string why = e.what();
    if (refuses_modules(server))
      why += " - the sound server does not allow loading modules (PulseAudio: allow-module-loading = no in "
             "daemon.conf); allow it, or make a null sink and a source remapped from its monitor by hand";
    throw DeviceError("cannot make the virtual microphone: " + why);
  }
}

// The words in a module's arguments that name its maker.
std::string maker_mark(const Maker& maker) {
  return " wendrel.maker=wendrel-engine wendrel.maker.process=" + std::to_string(maker.process);
}

// The module that made the device `key`=`name`, when the engine made it in this process or in one
// that has ended.
std::optional<std::uint32_t> left_behind(SoundServer& server, const Maker& maker, const std::string& module,
                                         const std::string& key, const std::string& name) {
  static const std::string kMark = "wendrel.maker.process=";
  std::vector<ServerModule> found;
  try {
    found = loaded(server, module, key, name);
  } catch (const DeviceError&) {
    return std::nullopt;  // cannot tell: used, not removed
  }
  for (const ServerModule& m : found) {
    const auto at = m.argument.find(kMark);
    if (at == std::string::npos) continue;  // made by hand, or by another program
    const long process = std::strtol(m.argument.c_str() + at + kMark.size(), nullptr, 10);
    if (process == maker.process || (maker.alive && !maker.alive(process))) return m.index;
  }
  return std::nullopt;
}


}  // namespace

Maker this_process() {
#ifdef _WIN32
  return {static_cast<long>(_getpid()), [](long) { return true; }};
#else
  return {static_cast<long>(::getpid()), [](long process) {
            return process > 0 && (::kill(static_cast<pid_t>(process), 0) == 0 || errno == EPERM);
          }};
#endif
}

VirtualMicrophone virtual_microphone_names(const std::string& name) {
  std::string slug;
  for (unsigned char c : name) {
    if (std::isalnum(c))
      slug += static_cast<char>(std::tolower(c));
    else if (!slug.empty() && slug.back() != '_')
      slug += '_';
  }
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  if (slug.empty()) slug = "wendrel_virtual_microphone";
  return {slug + "_feed", slug, {}};
}

VirtualMicrophone make_virtual_microphone(SoundServer& server, const std::string& name, const Maker& maker,
                                          bool virtual_source) {
  std::size_t characters = 0;
  for (unsigned char c : name) characters += (c & 0xC0) != 0x80;  // UTF-8: not a continuation byte
  if (characters > kMostNameCharacters)
    throw std::invalid_argument("cannot make a virtual microphone named that: the name is " +
                                std::to_string(characters) + " characters long, at most " +
                                std::to_string(kMostNameCharacters) + " are allowed");
  VirtualMicrophone vm = virtual_microphone_names(name);
  const ServerPlace sink{ServerPlace::Kind::kSink, vm.sink};
  const ServerPlace source{ServerPlace::Kind::kSource, vm.source};
  bool sink_there = false, source_there = false, source_fed = false;
  if (server.ping(kAnswer) == SoundServer::Answer::kSilent)
    throw DeviceError("cannot make the virtual microphone: the sound server does not answer");
  try {
    for (const ServerDevice& d : server.devices()) {
      if (!d.source && d.name == vm.sink) sink_there = true;
      if (d.source && d.name == vm.source) {
        source_there = true;
        source_fed = d.fed;
      }
    }
  } catch (const DeviceError& e) {
    throw DeviceError(std::string("cannot make the virtual microphone: ") + e.what());
  }
  const std::string description = quotable(name);
  const std::string mark = maker_mark(maker);
  if (source_fed) {
    if (!virtual_source)
      throw DeviceError("cannot use the virtual microphone " + vm.source +
                        ": it is a virtual source, which only PipeWire's own streams play into");
    vm.sink.clear();
    if (auto module = left_behind(server, maker, "module-null-sink", "sink_name", vm.source)) vm.made.push_back(*module);
    return vm;
  }
  if (virtual_source && !source_there && !sink_there && server.product().find("PipeWire") != std::string::npos) {
    vm.sink.clear();
    const std::uint32_t module =
        load(server, "module-null-sink",
             "media.class=Audio/Source/Virtual sink_name=" + vm.source +
                 " rate=48000 channels=1 channel_map=mono sink_properties='device.description=\"" + description +
                 "\" device.icon_name=audio-input-microphone device.form_factor=microphone" + mark + "'");
    if (first_of_its_name(server, module, "module-null-sink", "sink_name", vm.source)) vm.made.push_back(module);
    if (!server.wait_present({ServerPlace::Kind::kSource, vm.source}, kShowUp)) {
      remove_virtual_microphone(server, vm, kShowUp);
      throw DeviceError("cannot make the virtual microphone: the sound server does not show its source " + vm.source);
    }
    return vm;
  }
  if (sink_there) {
    if (auto module = left_behind(server, maker, "module-null-sink", "sink_name", vm.sink)) vm.made.push_back(*module);
  } else {
    const std::uint32_t module = load(server, "module-null-sink",
                                      "sink_name=" + vm.sink + " rate=48000 channels=1 channel_map=mono sink_properties='"
                                          "device.description=\"" + description + " Feed\"" + mark + "'");
    if (first_of_its_name(server, module, "module-null-sink", "sink_name", vm.sink)) vm.made.push_back(module);
    if (!server.wait_present(sink, kShowUp))
      throw DeviceError("cannot make the virtual microphone: the sound server does not show its sink " + vm.sink);
  }
  if (source_there) {
    if (auto module = left_behind(server, maker, "module-remap-source", "source_name", vm.source))
      vm.made.push_back(*module);
  } else {
    try {
      const std::uint32_t module =
          load(server, "module-remap-source",
               // pipewire-pulse would make it stereo whatever its master; PulseAudio takes the master's.
               "source_name=" + vm.source + " master=" + vm.sink +
                   ".monitor channels=1 channel_map=mono source_properties='device.description=\"" + description +
                   "\" device.icon_name=audio-input-microphone device.form_factor=microphone" + mark + "'");
      if (first_of_its_name(server, module, "module-remap-source", "source_name", vm.source)) vm.made.push_back(module);
    } catch (const DeviceError&) {
      remove_virtual_microphone(server, vm, kShowUp);
      throw;
    }
    if (!server.wait_present(source, kShowUp)) {
      remove_virtual_microphone(server, vm, kShowUp);
      throw DeviceError("cannot make the virtual microphone: the sound server does not show its source " + vm.source);
    }
  }
  return vm;
}

void remove_virtual_microphone(SoundServer& server, const VirtualMicrophone& microphone, double seconds) {
  for (auto it = microphone.made.rbegin(); it != microphone.made.rend(); ++it) {
    try {
      server.unload_module(*it, seconds);
    } catch (const DeviceError&) {
    }
  }
}

}  // namespace wendrel
