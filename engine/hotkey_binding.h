#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_state.h"

namespace wendrel {

// Action name -> key text, in the provider's order.
using HotkeyMap = std::vector<std::pair<std::string, std::string>>;

// The hotkey map provider could not be reached or failed: the binding pass warns and uses the
// default map.
class HotkeyProviderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The provider answered, but with no map at all: the binding pass fails with this error instead of
// using the defaults. A provider may throw it with a text of its own.
class HotkeyMapMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Looked up at every binding pass. Returns nullopt, or throws HotkeyMapMissing, when the provider
// answered with no map at all (which fails the pass); throws HotkeyProviderError when it is
// missing or fails.
using HotkeyProvider = std::function<std::optional<HotkeyMap>()>;
void set_hotkey_provider(HotkeyProvider provider);

const HotkeyMap& default_hotkey_map();

// One binding pass: every slot action of every slot, then the stop key. Adds, never removes.
// Binding passes and reloads of any threads run one at a time. A hotkey service that cannot start
// is reported as "[ERROR] Hotkeys unavailable: <reason>" and nothing is bound.
void setup_hotkeys(EngineState& e);
// Holds off binding passes and reloads for its lifetime: shutdown takes it so that a pass in
// progress on another thread finishes, lines included, before shutdown removes what it bound.
std::unique_lock<std::mutex> hold_hotkey_binding();
// Removes everything the engine bound, pauses 0.2 s (the engine clock's sleep), binds anew.
// False after a failure (reported), also when the hotkey service has stopped working or cannot
// start (reported once, as by setup_hotkeys).
bool reload_hotkeys(EngineState& e);

// A repeat of one action on one slot within this time is dropped.
inline constexpr double RATE_LIMIT_SECONDS = 0.3;

// The limited callback: drops a repeat of `key` within RATE_LIMIT_SECONDS of its last accepted run.
std::function<void()> rate_limit(EngineState& e, std::string key, std::function<void()> func);

}  // namespace wendrel
