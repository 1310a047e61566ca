#include <alsa/asoundlib.h>

#include <cstring>

#include "device/portaudio/alsa_pcm.h"

namespace wendrel {
namespace {

// The string value of a PCM definition's field, or nullptr.
const char* field(snd_config_t* pcm, const char* key) {
  snd_config_t* node = nullptr;
  const char* value = nullptr;
  if (snd_config_search(pcm, key, &node) < 0 || snd_config_get_string(node, &value) < 0) return nullptr;
  return value;
}

snd_config_t* definition(const std::string& pcm) {
  // A name with arguments or dots is no plain definition of the configuration.
  if (pcm.empty() || pcm.find_first_of(".:") != std::string::npos) return nullptr;
  if (snd_config_update() < 0 || !snd_config) return nullptr;
  snd_config_t* node = nullptr;
  if (snd_config_search(snd_config, ("pcm." + pcm).c_str(), &node) < 0) return nullptr;
  return node;
}

// The PCM an asym PCM plays (or records) through: a PCM's name or a definition in place. An asym
// PCM without a slave for that direction cannot open it.
snd_config_t* asym_slave(snd_config_t* asym, bool input) {
  snd_config_t* slave = nullptr;
  if (snd_config_search(asym, input ? "capture.pcm" : "playback.pcm", &slave) < 0) return nullptr;
  const char* name = nullptr;
  if (snd_config_get_string(slave, &name) >= 0) return definition(name);
  return snd_config_get_type(slave) == SND_CONFIG_TYPE_COMPOUND ? slave : nullptr;
}

}  // namespace

ServerPlace alsa_pcm_place(const std::string& pcm, bool input) {
  snd_config_t* node = definition(pcm);
  const char* type = node ? field(node, "type") : nullptr;
  // Bounded: a configuration may name itself as its own slave.
  for (int depth = 0; type && std::strcmp(type, "asym") == 0 && depth < 8; ++depth) {
    node = asym_slave(node, input);
    type = node ? field(node, "type") : nullptr;
  }
  if (!type || std::strcmp(type, "pulse") != 0) return {};
  const char* device = field(node, "device");
  // An empty device, or one that comes from the PCM's own arguments, is the server's default.
  if (!device || !*device || device[0] == '$') return {ServerPlace::Kind::kDefault, ""};
  return {input ? ServerPlace::Kind::kSource : ServerPlace::Kind::kSink, device};
}

bool alsa_opens_server_devices() {
  snd_config_t* node = definition("pulse");
  const char* type = node ? field(node, "type") : nullptr;
  snd_config_t* args = nullptr;
  return type && std::strcmp(type, "pulse") == 0 && snd_config_search(node, "@args", &args) >= 0;
}

std::string alsa_pcm_of(const ServerDevice& device) {
  if (!alsa_opens_server_devices()) return "";
  std::string name = device.name;
  if (name.find_first_of(",= \"'{}") != std::string::npos) {
    std::string quoted = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    name = quoted + "\"";
  }
  return "pulse:DEVICE=" + name;
}

}  // namespace wendrel
