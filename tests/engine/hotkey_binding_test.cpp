/*
 * Drives hotkey binding and rate limiting against a recording hotkey service, with the engine's
 * steady and wall clocks replaced by the globals below. setup_hotkeys reads a map from the
 * function given to set_hotkey_provider, falls back per action to default_hotkey_map(), and binds
 * each action with each of ten digits, keypad form first and main row if refused, then the stop
 * key. Problems go to the engine's reporter as lines, which lines() drains. reload_hotkeys removes
 * every binding, binds once more and returns whether it succeeded. rate_limit wraps an action so
 * repeats under one key within 0.3 s of steady time are dropped, while last_action records
 * wall-clock times.
 */
#include "engine/hotkey_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>

#include "device/double/audio_device_double.h"
#include "engine/engine_state.h"
#include "hotkeys/deferred_hotkey_service.h"
#include "hotkeys/key_text.h"
#include "tests/support/eventually.h"
#include "tests/support/recording_hotkey_service.h"
#include "tests/support/test_folder.h"

namespace wendrel {
namespace {

using testing::RecordingHotkeyService;

// The limiter's steady clock reads g_now; the wall clock reads it shifted by g_wall_shift, which
// a test changes to set the wall clock without time passing.
double g_now = 1000.0;
// A nonzero shift moves the wall clock without moving the steady clock the limiter measures with.
double g_wall_shift = 0.0;
double fake_steady() { return g_now; }
double fake_wall() { return g_now + g_wall_shift; }

// Order is digit-major: for each digit every map entry in iteration order, then the stop key last;
// prefix "num " gives keypad digits, "" the main row.
std::vector<std::string> expected_texts(const HotkeyMap& keys, const std::string& digit_prefix, const std::string& stop) {
  std::vector<std::string> out;
  for (int d = 0; d < 10; ++d)
    for (const auto& [action, key] : keys) out.push_back(key + "+" + digit_prefix + std::to_string(d));
  out.push_back(stop);
  return out;
}

class HotkeyBinding : public ::testing::Test {
 protected:
  // The clocks are pointed at the fakes and the globals reset, since tests advance them; no
  // provider is set, which is the missing-provider case.
  void SetUp() override {
    dir_ = test::make_test_folder("wendrel_binding");
    service_ = std::make_shared<RecordingHotkeyService>();
    device_ = std::make_shared<AudioDeviceDouble>();
    state_ = &reset_engine_state_for_tests(dir_, device_, service_);
    state_->clock.set(&fake_wall);
    state_->clock.set_steady(&fake_steady);
    g_now = 1000.0;
    g_wall_shift = 0.0;
    set_hotkey_provider(nullptr);
  }
  void TearDown() override {
    set_hotkey_provider(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> handlers() { return *state_->hotkeys.hotkey_handlers.load(); }
  // take_all drains, so each call returns only lines reported since the previous one.
  std::vector<std::string> lines() { return state_->reporter.take_all(); }

  std::filesystem::path dir_;
  std::shared_ptr<RecordingHotkeyService> service_;
  std::shared_ptr<AudioDeviceDouble> device_;
  EngineState* state_ = nullptr;
};

TEST_F(HotkeyBinding, MissingProviderWarnsAndBindsTheDefaultsInOrder) {
  setup_hotkeys((*state_));
  EXPECT_EQ(lines(), std::vector<std::string>{"[WARN] Failed to load hotkeys, using defaults: no hotkey configuration provider"});
  const auto texts = expected_texts(default_hotkey_map(), "num ", "F10");
  // 61 = ten digits times six default entries plus the stop key; index 6 * 3 = 18 is digit 3's
  // first entry.
  EXPECT_EQ(texts.size(), 61u);
  EXPECT_EQ(texts[6 * 3], "num add+num 3");
  EXPECT_EQ(handlers(), texts);
  EXPECT_EQ(service_->texts(), texts);
  EXPECT_EQ(*state_->hotkeys.current_hotkeys.load(), default_hotkey_map());
  // The recording service keeps each binding's suppress flag, and none of these bindings asks for
  // suppression.
  for (bool s : service_->suppress_flags) EXPECT_FALSE(s);
}

TEST_F(HotkeyBinding, FailingProviderWarnsWithItsDescription) {
  set_hotkey_provider([]() -> std::optional<HotkeyMap> { throw HotkeyProviderError("disk on fire"); });
  setup_hotkeys((*state_));
  EXPECT_EQ(lines(), std::vector<std::string>{"[WARN] Failed to load hotkeys, using defaults: disk on fire"});
  EXPECT_EQ(handlers().size(), 61u);
}

TEST_F(HotkeyBinding, RefusedKeypadDigitsFallBackToTheMainRow) {
  // Refusing every keypad digit makes each action fall back to the main-row digit, as with prefix
  // "".
  service_->refuse = [](const std::string& t) { return t.find("+num ") != std::string::npos; };
  setup_hotkeys((*state_));
  EXPECT_EQ(handlers(), expected_texts(default_hotkey_map(), "", "F10"));
}

TEST_F(HotkeyBinding, BothDigitsRefusedLeavesTheActionUnboundSilently) {
  // The prefix test matches both "num enter+num d" and "num enter+d", so that action loses all ten
  // digits and F10 is lost too: 61 - 10 - 1 = 50, with no line reported.
  service_->refuse = [](const std::string& t) { return t.rfind("num enter+", 0) == 0 || t == "F10"; };
  set_hotkey_provider([] { return std::optional<HotkeyMap>(HotkeyMap{}); });
  setup_hotkeys((*state_));
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(handlers().size(), 50u);
}

// Only named actions replace their defaults; h[19], the next action for digit 3, keeps its default
// key. current_hotkeys keeps the provider's three entries as given, including "unknown".
TEST_F(HotkeyBinding, ProviderEntriesReplaceTheFallbacks) {
  set_hotkey_provider([] {
    return std::optional<HotkeyMap>(HotkeyMap{{"capture", "ctrl+alt"}, {"stop", "F9"}, {"unknown", "x"}});
  });
  setup_hotkeys((*state_));
  EXPECT_TRUE(lines().empty());
  auto h = handlers();
  EXPECT_EQ(h[18], "ctrl+alt+num 3");
  EXPECT_EQ(h[19], "num enter+num 3");
  EXPECT_EQ(h.back(), "F9");
  EXPECT_EQ(state_->hotkeys.current_hotkeys.load()->size(), 3u);
}

TEST_F(HotkeyBinding, EmptyMapUsesEveryFallbackWithoutWarning) {
  set_hotkey_provider([] { return std::optional<HotkeyMap>(HotkeyMap{}); });
  setup_hotkeys((*state_));
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(handlers(), expected_texts(default_hotkey_map(), "num ", "F10"));
  // current_hotkeys holds the provider's map, not the merged one, so it stays empty here.
  EXPECT_TRUE(state_->hotkeys.current_hotkeys.load()->empty());
}

TEST_F(HotkeyBinding, NoMapAtAllFailsThePassAndTheReload) {
  // A provider returning no map makes setup_hotkeys throw and makes a reload report one error and
  // return false.
  set_hotkey_provider([] { return std::optional<HotkeyMap>(); });
  EXPECT_THROW(setup_hotkeys((*state_)), std::runtime_error);
  EXPECT_TRUE(handlers().empty());

  set_hotkey_provider(nullptr);
  setup_hotkeys((*state_));
  lines();
  set_hotkey_provider([] { return std::optional<HotkeyMap>(); });
  EXPECT_FALSE(reload_hotkeys((*state_)));
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].rfind("[ERROR] Hotkey reload failed: ", 0), 0u);
  // The failed reload had already removed the earlier bindings and binds nothing.
  EXPECT_TRUE(handlers().empty());
  EXPECT_TRUE(service_->texts().empty());
}

TEST_F(HotkeyBinding, ReloadRemovesEverythingAndBindsOnce) {
  set_hotkey_provider([] { return std::optional<HotkeyMap>(HotkeyMap{}); });
  setup_hotkeys((*state_));
  // Binding twice without removing doubles every text, 2 * 61 = 122.
  setup_hotkeys((*state_));  // as after reload_config followed by init_engine
  EXPECT_EQ(handlers().size(), 122u);
  service_->refuse_removal = [](const std::string& t) { return t == "num add+num 0"; };
  EXPECT_TRUE(reload_hotkeys((*state_)));
  EXPECT_EQ(handlers(), expected_texts(default_hotkey_map(), "num ", "F10"));
  // All 122 removals are recorded even though one is refused, and the refusal does not fail the
  // reload.
  EXPECT_EQ(service_->removed.size(), 122u);
}

TEST_F(HotkeyBinding, TextsThatNameNoKeysAreReportedOncePerPass) {
  service_->refuse = [](const std::string& t) {
    try {
      // Texts parse_key_text rejects are refused, as a real service would refuse them.
      parse_key_text(t);
      return false;
    } catch (const HotkeyError&) {
      return true;
    }
  };
  // "num 3" is understood: slot 3 refuses num 3+num 3 (a key twice) and takes num 3+3, silently.
  set_hotkey_provider([] {
    return std::optional<HotkeyMap>(
        HotkeyMap{{"capture", "hyper+banana"}, {"play", ""}, {"local", "num 3"}, {"stop", "hyper+banana"}});
  });
  const std::vector<std::string> warnings = {"[WARN] Hotkey 'hyper+banana' not understood - skipped",
                                             "[WARN] Hotkey '' not understood - skipped"};
  // "hyper+banana" appears twice but is warned once. Capture and play lose ten bindings each and
  // stop loses one: 61 - 21 = 40, with the stop key absent at the end.
  setup_hotkeys(*state_);
  EXPECT_EQ(lines(), warnings);
  const auto h = handlers();
  EXPECT_EQ(h.size(), 40u);
  EXPECT_EQ(h[15], "num 3+3");
  EXPECT_EQ(h.back(), "num 3+num 9");
  EXPECT_TRUE(reload_hotkeys(*state_));
  // Warnings are deduplicated per pass, not for good: the reload repeats both.
  EXPECT_EQ(lines(), warnings);
}

// A service whose display went away: it still accepts texts, but nothing will ever fire.
class StoppedService : public RecordingHotkeyService {
 public:
  // A non-empty failure text marks the service as stopped.
  std::string failure() const override { return "lost the X display ':42'"; }
};

TEST_F(HotkeyBinding, ReloadFailsWhenTheServiceHasStopped) {
  auto stopped = std::make_shared<StoppedService>();
  state_ = &reset_engine_state_for_tests(dir_, device_, stopped);
  // Sleeps are made no-ops so any waits in the reload take no real time.
  state_->clock.set_sleep([](double) {});
  set_hotkey_provider([] { return std::optional<HotkeyMap>(HotkeyMap{}); });
  EXPECT_FALSE(reload_hotkeys(*state_));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "[ERROR] Hotkey reload failed: the hotkey service has stopped: lost the X display ':42'"});
  EXPECT_EQ(handlers().size(), 61u);  // bound again, as after any failed reload
}

// No display at the first passes, one at the third: each pass that cannot start the service says
// so once and binds nothing; the engine goes on, and the pass after the display appears binds all.
TEST_F(HotkeyBinding, AServiceThatCannotStartIsReportedOncePerPassAndTriedAgain) {
  int attempts = 0;
  bool display = false;
  // Each attempt to make the service is counted; it throws while there is no display and returns
  // the recording service once there is.
  auto deferred = std::make_shared<DeferredHotkeyService>([&]() -> std::shared_ptr<HotkeyService> {
    ++attempts;
    if (!display) throw HotkeyError("no X display: DISPLAY is not set");
    return service_;
  });
  state_ = &reset_engine_state_for_tests(dir_, device_, deferred);
  state_->clock.set_sleep([](double) {});
  set_hotkey_provider([] { return std::optional<HotkeyMap>(HotkeyMap{}); });
  const std::vector<std::string> unavailable = {"[ERROR] Hotkeys unavailable: no X display: DISPLAY is not set"};

  setup_hotkeys(*state_);
  EXPECT_EQ(lines(), unavailable);
  EXPECT_TRUE(handlers().empty());
  EXPECT_FALSE(reload_hotkeys(*state_));
  EXPECT_EQ(lines(), unavailable);
  EXPECT_TRUE(handlers().empty());
  // The failed setup and the failed reload each tried once to make the service.
  EXPECT_EQ(attempts, 2);

  display = true;
  EXPECT_TRUE(reload_hotkeys(*state_));
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(handlers().size(), 61u);
  EXPECT_EQ(service_->texts().size(), 61u);
  EXPECT_TRUE(reload_hotkeys(*state_));
  EXPECT_EQ(attempts, 3);  // started once, kept
  EXPECT_EQ(handlers().size(), 61u);
}

// A service whose making waits on a display server that does not answer (stopped, not gone):
// each pass says so within its bound and returns false, the passes share one making, and once
// the server answers the late start is reported and the next pass binds.
TEST_F(HotkeyBinding, AServiceThatTakesLongToStartHoldsNoPassAndIsMadeOnce) {
  // The factory blocks until the promise is fulfilled; 0.1 is the bound in seconds each pass waits
  // for it.
  std::atomic<int> attempts{0};
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  auto deferred = std::make_shared<DeferredHotkeyService>(
      [&, answered]() -> std::shared_ptr<HotkeyService> {
        ++attempts;
        answered.wait();
        return service_;
      },
      "the X display ':9' does not answer", 0.1);
  state_ = &reset_engine_state_for_tests(dir_, device_, deferred);
  state_->clock.set_sleep([](double) {});
  set_hotkey_provider([] { return std::optional<HotkeyMap>(HotkeyMap{}); });
  const std::string unavailable =
      "[ERROR] Hotkeys unavailable: the hotkey service did not start within 0.1 s: the X display ':9' does not "
      "answer; it goes on starting in the background";

  for (int pass = 0; pass < 3; ++pass) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(reload_hotkeys(*state_));
    // Each pass returns well within 900 ms although the making never finishes.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
    EXPECT_EQ(lines(), std::vector<std::string>{unavailable});
    EXPECT_TRUE(handlers().empty());
  }
  // Three passes share one making still in progress instead of starting new ones.
  EXPECT_EQ(attempts.load(), 1);

  answer.set_value();
  // The late start is reported from the background, so the test polls until a line is pending.
  EXPECT_TRUE(testing::eventually([&] { return state_->reporter.pending(); }));
  EXPECT_EQ(lines(), std::vector<std::string>{"[OK] Hotkey service started late - the next reload_config binds the hotkeys"});
  EXPECT_TRUE(reload_hotkeys(*state_));
  EXPECT_EQ(handlers().size(), 61u);
  EXPECT_EQ(attempts.load(), 1);
}

struct LimiterCase {
  const char* name;
  std::vector<double> presses;
  int runs;
  // Shifts apply from the press with the same index; later presses keep the last shift.
  std::vector<double> wall_shifts = {};  // the wall clock's shift at each press; none: unshifted
};

void PrintTo(const LimiterCase& c, std::ostream* os) { *os << c.name; }

class RateLimiter : public HotkeyBinding, public ::testing::WithParamInterface<LimiterCase> {};

TEST_P(RateLimiter, DropsRepeatsWithinThreeTenths) {
  int runs = 0;
  // The wrapped action counts its runs; "cap3" is the limiter key.
  auto limited = rate_limit((*state_), "cap3", [&] { ++runs; });
  double accepted_at = 0.0;
  // Offsets from zero, so that "exactly 0.3 s later" is exactly 0.3 in floating point.
  for (std::size_t i = 0; i < GetParam().presses.size(); ++i) {
    g_now = GetParam().presses[i];
    if (i < GetParam().wall_shifts.size()) g_wall_shift = GetParam().wall_shifts[i];
    const int before = runs;
    limited();
    // Only accepted presses update last_action, so the expected value is the wall time of the last
    // accepted press.
    if (runs != before) accepted_at = fake_wall();
  }
  EXPECT_EQ(runs, GetParam().runs);
  // The host still sees wall-clock times.
  EXPECT_EQ(state_->hotkeys.last_action.load()->at("cap3"), accepted_at);
}

// Drops are repeats less than 0.3 s after the last accepted press: at 0.1 dropped, 0.35 accepted,
// exactly 0.3 accepted. Setting the wall clock back or forward an hour changes nothing, since the
// window is steady time.
INSTANTIATE_TEST_SUITE_P(
    Presses, RateLimiter,
    ::testing::Values(LimiterCase{"one", {0}, 1}, LimiterCase{"repeat_within", {0, 0.1, 0.35}, 2},
                      LimiterCase{"exactly_at_the_window", {0, 0.3}, 2},
                      LimiterCase{"burst", {0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.29}, 1},
                      LimiterCase{"wall_clock_set_back_an_hour", {0, 0.5}, 2, {0, -3600}},
                      LimiterCase{"wall_clock_set_forward_an_hour", {0, 0.1}, 1, {0, 3600}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HotkeyBinding, LimiterKeysAreIndependentAndTheEntryIsWrittenBeforeTheAction) {
  int a = 0, b = 0;
  auto first = rate_limit((*state_), "play1", [&] { ++a; throw std::runtime_error("action failed"); });
  auto second = rate_limit((*state_), "play2", [&] { ++b; });
  // The entry is written before the action runs, so the throwing run still starts play1's window.
  EXPECT_THROW(first(), std::runtime_error);
  g_now += 0.05;
  // play2 has its own key and runs 0.05 s after play1.
  second();
  EXPECT_NO_THROW(first());  // dropped: the failed run still counts
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

TEST_F(HotkeyBinding, LimiterMemoryOutlivesAReloadAndDoubleBindingsRunOnce) {
  set_hotkey_provider([] { return std::optional<HotkeyMap>(HotkeyMap{{"stop", "F10"}}); });
  setup_hotkeys((*state_));
  setup_hotkeys((*state_));
  // Both F10 handlers fire, but they share one limiter key, so stop runs once.
  EXPECT_EQ(service_->press("F10"), 2);
  auto l = lines();
  EXPECT_EQ(std::count(l.begin(), l.end(), "[STOP] Playback stopped"), 1);

  g_now += 0.1;
  EXPECT_TRUE(reload_hotkeys((*state_)));
  g_now += 0.1;
  // The limiter's memory survives the reload: 0.2 s after the accepted press, this one is dropped.
  EXPECT_EQ(service_->press("F10"), 1);
  EXPECT_TRUE(lines().empty());  // within 0.3 s of the press before the reload
  g_now += 0.2;
  // 0.4 s after the accepted press this one runs; the dropped press at 0.2 s did not restart the
  // window, which would have dropped it.
  service_->press("F10");
  EXPECT_EQ(lines(), std::vector<std::string>{"[STOP] Playback stopped"});
}

}  // namespace
}  // namespace wendrel
