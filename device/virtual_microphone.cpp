#include "device/virtual_microphone.h"

#include <cctype>

#include "device/audio_device.h"

namespace wendrel {
namespace {

// How long the server may take to show what a module made.
constexpr double kShowUp = 2.0;
// A stopped server keeps the connection and never answers; the host's call must not wait on it.
constexpr double kAnswer = 0.4;

// A description inside the module arguments' quotes: the quotes themselves cannot be escaped.
std::string quotable(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '"' && c != '\'' && c != '\\') out += c;
  return out;
}

// True when the server loads no module at all: its native protocol answers a refusal with the same
// "Module initialization failed" as any failure, so a plain null sink, which fails for no other
// reason, tells them apart.
bool refuses_modules(SoundServer& server, const std::string& probe_name) {
  try {
    server.unload_module(server.load_module("module-null-sink", "sink_name=" + probe_name), kShowUp);
    return false;
  } catch (const DeviceError&) {
    return true;
  }
}

std::uint32_t load(SoundServer& server, const std::string& module, const std::string& arguments,
                   const std::string& probe_name) {
  try {
    return server.load_module(module, arguments);
  } catch (const DeviceError& e) {
    std::string why = e.what();
    if (refuses_modules(server, probe_name))
      why += " - the sound server does not allow loading modules (PulseAudio: allow-module-loading = no in "
             "daemon.conf); allow it, or make a null sink and a source remapped from its monitor by hand";
    throw DeviceError("cannot make the virtual microphone: " + why);
  }
}

}  // namespace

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

VirtualMicrophone make_virtual_microphone(SoundServer& server, const std::string& name) {
  VirtualMicrophone vm = virtual_microphone_names(name);
  const ServerPlace sink{ServerPlace::Kind::kSink, vm.sink};
  const ServerPlace source{ServerPlace::Kind::kSource, vm.source};
  bool sink_there = false, source_there = false;
  if (server.ping(kAnswer) == SoundServer::Answer::kSilent)
    throw DeviceError("cannot make the virtual microphone: the sound server does not answer");
  try {
    for (const ServerDevice& d : server.devices()) {
      if (!d.source && d.name == vm.sink) sink_there = true;
      if (d.source && d.name == vm.source) source_there = true;
    }
  } catch (const DeviceError& e) {
    throw DeviceError(std::string("cannot make the virtual microphone: ") + e.what());
  }
  const std::string description = quotable(name);
  if (!sink_there) {
    vm.made.push_back(load(server, "module-null-sink",
                           "sink_name=" + vm.sink + " rate=48000 channels=1 channel_map=mono sink_properties='"
                               "device.description=\"" + description + " Feed\"'",
                           vm.source + "_probe"));
    if (!server.wait_present(sink, kShowUp))
      throw DeviceError("cannot make the virtual microphone: the sound server does not show its sink " + vm.sink);
  }
  if (!source_there) {
    try {
      vm.made.push_back(load(server, "module-remap-source",
                             "source_name=" + vm.source + " master=" + vm.sink +
                                 ".monitor source_properties='device.description=\"" + description +
                                 "\" device.icon_name=audio-input-microphone device.form_factor=microphone'",
                             vm.source + "_probe"));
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
