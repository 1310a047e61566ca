#include "device/virtual_cable.h"

#include <regex>

namespace wendrel {
namespace {

// WASAPI's name is the endpoint's name followed by the driver's in parentheses; MME cuts names to
// 31 characters, so a pattern ends within the endpoint's name or just after it.
struct CableKind {
  const char* product;
  const char* playback;    // matched at the start of the name, ignoring case
  const char* microphone;  // the recording side, from the playback side's match
};

constexpr CableKind kKinds[] = {
    {"VB-CABLE", R"(^CABLE(-[A-D])? Input\b)", "CABLE$1 Output"},
    {"VB-Audio Hi-Fi Cable", R"(^Hi-Fi Cable Input\b)", "Hi-Fi Cable Output"},
    // Both sides of each line carry the same name; "Line 1" alone is too common a name to trust.
    {"Virtual Audio Cable", R"(^(Line \d+) \(Virtual Audio Cable)", "$1"},
    // Voicemeeter passes its virtual inputs on to its own buses: the game records from the bus
    // that the input is routed to, B1 by default.
    {"Voicemeeter", R"(^Voicemeeter( AUX| VAIO3)? Input\b)", "Voicemeeter$1 Output"},
};

constexpr const char* kWasapi = "Windows WASAPI";

std::optional<VirtualCable> find_kind(const CableKind& kind, const std::vector<DeviceInfo>& devices) {
  const std::regex pattern(kind.playback, std::regex::ECMAScript | std::regex::icase);
  std::optional<VirtualCable> found;
  bool found_on_wasapi = false;
  for (const DeviceInfo& d : devices) {
    std::smatch m;
    if (d.max_output_channels <= 0 || !std::regex_search(d.name, m, pattern)) continue;
    const bool wasapi = d.host_api == kWasapi;
    if (found && (found_on_wasapi || !wasapi)) continue;
    found = VirtualCable{d.index, d.name, kind.product, m.format(kind.microphone)};
    found_on_wasapi = wasapi;
  }
  return found;
}

}  // namespace

std::optional<VirtualCable> find_virtual_cable(const std::vector<DeviceInfo>& devices) {
  for (const CableKind& kind : kKinds)
    if (std::optional<VirtualCable> cable = find_kind(kind, devices)) return cable;
  return std::nullopt;
}

std::string virtual_cable_missing() {
  return "no virtual audio cable found: a virtual microphone on Windows takes a signed audio driver; install "
         "VB-CABLE (https://vb-audio.com/Cable/), Virtual Audio Cable or Voicemeeter, restart Windows, and try again";
}

}  // namespace wendrel
