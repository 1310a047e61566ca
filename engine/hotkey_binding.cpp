#include "engine/hotkey_binding.h"

#include <array>
#include <mutex>

#include "base/clock.h"
#include "engine/slot_actions.h"
#include "output/playback.h"

namespace wendrel {
namespace {

std::mutex g_provider_mutex;
HotkeyProvider g_provider;

struct SlotAction {
  const char* name;
  const char* fallback;
  const char* limiter_prefix;
  void (*run)(EngineState& e, long long slot);
  // The description a desktop shows for the slot's shortcut: before and after the slot number.
  const char* describe_before;
  const char* describe_after;
};

// The order of binding: within a slot, these rows in this order.
const std::array<SlotAction, 6> kSlotActions = {{
    {"capture", "num add", "cap", [](EngineState& e, long long s) { capture_and_save(e, s); },
     "Capture the last seconds into slot ", ""},
    {"play", "num enter", "play", [](EngineState& e, long long s) { play_slot(e, s); }, "Play slot ", ""},
    // The pitch settings are read when the key fires, so a reload applies at the next press.
    {"pitch_down", "num divide", "pd",
     [](EngineState& e, long long s) { pitch_play(e, s, e.config.settings.pitch_down.load()->negated()); },
     "Play slot ", " pitched down"},
    {"pitch_up", "num multiply", "pu",
     [](EngineState& e, long long s) { pitch_play(e, s, *e.config.settings.pitch_up.load()); }, "Play slot ",
     " pitched up"},
    {"reverse", "num subtract", "rev", [](EngineState& e, long long s) { reverse_play(e, s); }, "Play slot ",
     " reversed"},
    {"local", "num decimal", "loc", [](EngineState& e, long long s) { local_play(e, s); }, "Play slot ",
     " on the headset only"},
}};

// Ids name what a hotkey does, not its keys, so that a desktop keeps the user's choice of keys
// for "capture_3" however the key map changes.
HotkeyLabel slot_label(const SlotAction& action, int slot) {
  const std::string n = std::to_string(slot);
  return {std::string(action.name) + "_" + n, action.describe_before + n + action.describe_after};
}

HotkeyMap obtain_hotkey_map(EngineState& e) {
  HotkeyProvider provider;
  {
    std::lock_guard lock(g_provider_mutex);
    provider = g_provider;
  }
  std::optional<HotkeyMap> map;
  try {
    if (!provider) throw HotkeyProviderError("no hotkey configuration provider");
    map = provider();
  } catch (const HotkeyMapMissing&) {
    throw;
  } catch (const std::exception& err) {
    e.reporter.line(std::string("[WARN] Failed to load hotkeys, using defaults: ") + err.what());
    return default_hotkey_map();
  }
  if (!map) throw HotkeyMapMissing("the hotkey configuration returned no map");
  return *map;
}

const std::string* lookup(const HotkeyMap& map, const std::string& name) {
  for (const auto& [action, text] : map)
    if (action == name) return &text;
  return nullptr;
}

void bind_hotkey(EngineState& e, const std::string& text, const HotkeyLabel& label, std::function<void()> callback) {
  e.hotkey_service->add_labelled(text, label, std::move(callback), false);
  e.hotkeys.hotkey_handlers.update([&](std::vector<std::string>& handlers) { handlers.push_back(text); });
}

}  // namespace

void set_hotkey_provider(HotkeyProvider provider) {
  std::lock_guard lock(g_provider_mutex);
  g_provider = std::move(provider);
}

const HotkeyMap& default_hotkey_map() {
  static const HotkeyMap map = {{"capture", "num add"},     {"play", "num enter"},      {"pitch_down", "num divide"},
                                {"pitch_up", "num multiply"}, {"reverse", "num subtract"}, {"local", "num decimal"}};
  return map;
}

std::function<void()> rate_limit(EngineState& e, std::string key, std::function<void()> func) {
  return [&e, key = std::move(key), func = std::move(func)] {
    {
      // Read, compare and write as one step, so two events of one key can never both pass.
      std::lock_guard lock(e.hotkeys.last_action_lock);
      const double now = e.clock.now();
      auto last = e.hotkeys.last_action.load();
      if (auto it = last->find(key); it != last->end() && now - it->second < RATE_LIMIT_SECONDS) return;
      e.hotkeys.last_action.update([&](std::map<std::string, double>& m) { m[key] = now; });
    }
    func();
  };
}

void setup_hotkeys(EngineState& e) {
  HotkeyMap map = obtain_hotkey_map(e);
  e.hotkeys.current_hotkeys.store(map);

  for (int d = 0; d < SLOT_COUNT; ++d) {
    const std::array<std::string, 2> digit_keys = {"num " + std::to_string(d), std::to_string(d)};
    for (const SlotAction& action : kSlotActions) {
      const std::string* chosen = lookup(map, action.name);
      const std::string key_text = chosen ? *chosen : action.fallback;
      for (const std::string& digit : digit_keys) {
        try {
          auto run = action.run;
          bind_hotkey(e, key_text + "+" + digit, slot_label(action, d),
                      rate_limit(e, action.limiter_prefix + std::to_string(d), [&e, run, d] { run(e, d); }));
          break;
        } catch (const std::exception&) {
          // The service refused this spelling of the digit; the main-row digit comes next.
        }
      }
    }
  }

  const std::string* stop = lookup(map, "stop");
  try {
    bind_hotkey(e, stop ? *stop : "F10", {"stop", "Stop playback"},
                rate_limit(e, "stop", [&e] { stop_playback(e.output); }));
  } catch (const std::exception&) {
  }
}

bool reload_hotkeys(EngineState& e) {
  try {
    for (const std::string& text : *e.hotkeys.hotkey_handlers.load()) {
      try {
        e.hotkey_service->remove(text);
      } catch (const std::exception&) {
      }
    }
    e.hotkeys.hotkey_handlers.store({});
    sleep_seconds(0.2);
    setup_hotkeys(e);
    return true;
  } catch (const std::exception& err) {
    e.reporter.line(std::string("[ERROR] Hotkey reload failed: ") + err.what());
    try {
      e.hotkeys.hotkey_handlers.store({});
      setup_hotkeys(e);
    } catch (const std::exception&) {
    }
    return false;
  }
}

}  // namespace wendrel
