#include "engine/hotkey_binding.h"

#include <array>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "engine/slot_actions.h"
#include "hotkeys/key_text.h"
#include "output/playback.h"

namespace wendrel {
namespace {

// How long a binding pass waits for a service that binds through another process. A reload is
// its removes (a quarter second at most), its 0.2 s pause and this: well within a second.
constexpr double kBindingWait = 0.4;

std::mutex g_provider_mutex;
HotkeyProvider g_provider;

// One binding pass or reload at a time. Interleaved, one reload's emptying of _hotkey_handlers
// would drop texts another pass had just bound, leaving registrations nothing ever removes. The
// provider takes the GIL while this is held; every caller from Python has released it first.
std::mutex g_binding_mutex;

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

// Texts of the map that name no keys at all: a service refusal of one spelling of a digit is
// normal and silent, but these can never be bound, and the user should hear of it once.
class NotUnderstood {
 public:
  explicit NotUnderstood(Reporter& reporter) : reporter_(reporter) {}
  bool check(const std::string& key_text) {
    try {
      parse_key_text(key_text);
      return false;
    } catch (const HotkeyError&) {
      if (reported_.insert(key_text).second)
        reporter_.line("[WARN] Hotkey '" + key_text + "' not understood - skipped");
      return true;
    }
  }

 private:
  Reporter& reporter_;
  std::set<std::string> reported_;
};

// False when the hotkey service cannot start: said once, and the engine runs on without hotkeys
// until the next pass tries again.
bool bind_all(EngineState& e) {
  HotkeyMap map = obtain_hotkey_map(e);
  e.hotkeys.current_hotkeys.store(map);
  if (const std::string reason = e.hotkey_service->start(); !reason.empty()) {
    e.reporter.line("[ERROR] Hotkeys unavailable: " + reason);
    return false;
  }
  NotUnderstood not_understood(e.reporter);

  for (int d = 0; d < SLOT_COUNT; ++d) {
    const std::array<std::string, 2> digit_keys = {"num " + std::to_string(d), std::to_string(d)};
    for (const SlotAction& action : kSlotActions) {
      const std::string* chosen = lookup(map, action.name);
      const std::string key_text = chosen ? *chosen : action.fallback;
      if (not_understood.check(key_text)) continue;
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
  const std::string stop_text = stop ? *stop : "F10";
  if (!not_understood.check(stop_text)) {
    try {
      bind_hotkey(e, stop_text, {"stop", "Stop playback"}, rate_limit(e, "stop", [&e] { stop_playback(e.output); }));
    } catch (const std::exception&) {
    }
  }
  // A service that binds through another process (the desktop portal) says here whether it
  // could, so that the pass reports it before it returns, not later from the service's thread.
  if (const std::string why = e.hotkey_service->await_binding(kBindingWait); !why.empty()) {
    e.reporter.line("[ERROR] Hotkeys unavailable: " + why);
    return false;
  }
  return true;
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
      // Read, compare and write as one step, so two events of one key can never both pass. The
      // window is measured on the steady clock: after the wall clock is set back, the wall-clock
      // entries of _last_action lie in the future and would hold every key until they pass.
      std::lock_guard lock(e.hotkeys.last_action_lock);
      const double now = e.clock.steady_now();
      auto& accepted = e.hotkeys.last_accepted;
      if (auto it = accepted.find(key); it != accepted.end() && now - it->second < RATE_LIMIT_SECONDS) return;
      accepted[key] = now;
      const double wall = e.clock.now();
      e.hotkeys.last_action.update([&](std::map<std::string, double>& m) { m[key] = wall; });
    }
    func();
  };
}

std::unique_lock<std::mutex> hold_hotkey_binding() { return std::unique_lock(g_binding_mutex); }

void setup_hotkeys(EngineState& e) {
  std::lock_guard lock(g_binding_mutex);
  bind_all(e);
}

namespace {

// Removes every binding the engine holds now. Precondition: g_binding_mutex is held.
void unbind_all(EngineState& e) {
  const auto bound = e.hotkeys.hotkey_handlers.load();
  for (const std::string& text : *bound) {
    try {
      e.hotkey_service->remove(text);
    } catch (const std::exception&) {
    }
  }
  e.hotkeys.hotkey_handlers.store({});
}

}  // namespace

// The pause runs without the binding lock: init_engine, shutdown_engine and other reloads that
// come meanwhile do their own binding step at once instead of queueing behind each pause. What
// another pass bound during the pause is removed before this one binds, so nothing is bound twice.
bool reload_hotkeys(EngineState& e) {
  {
    std::lock_guard lock(g_binding_mutex);
    unbind_all(e);
  }
  e.clock.sleep(0.2);
  std::lock_guard lock(g_binding_mutex);
  try {
    unbind_all(e);
    if (!bind_all(e)) return false;
    // A service that has stopped (its display is gone) accepts every text and never calls back.
    if (const std::string failure = e.hotkey_service->failure(); !failure.empty())
      throw HotkeyError("the hotkey service has stopped: " + failure);
    return true;
  } catch (const std::exception& err) {
    e.reporter.line(std::string("[ERROR] Hotkey reload failed: ") + err.what());
    try {
      e.hotkeys.hotkey_handlers.store({});
      bind_all(e);
    } catch (const std::exception&) {
    }
    return false;
  }
}

}  // namespace wendrel
