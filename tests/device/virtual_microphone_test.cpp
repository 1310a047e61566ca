// The virtual microphone against a sound server double: names, reuse, what is loaded and
// unloaded, and the reasons of a failure.

#include "device/virtual_microphone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "device/audio_device.h"

namespace wendrel {
namespace {

using ::testing::HasSubstr;

// A server whose modules make the sinks and sources their arguments name.
class ServerDouble : public SoundServer {
 public:
  // Watching and change callbacks do nothing and the server always counts as connected, so these
  // tests exercise only listing, loading and unloading.
  void watch() override {}
  bool connected() override { return true; }
  // A place matches by name and by side: a source place only matches a device with source set, and
  // a sink place only one without it. It looks at devices(), so devices that were there before
  // count as well as those that modules made.
  bool present(const ServerPlace& place) override {
    for (const ServerDevice& d : devices(kAnswerWait))
      if (d.name == place.name && d.source == (place.kind == ServerPlace::Kind::kSource)) return true;
    return false;
  }
  void on_change(std::function<void()>) override {}
  // Devices that were there before come first, then those that modules show, in ascending module
  // index because of the map's order.
  std::vector<ServerDevice> devices(double) override {
    std::vector<ServerDevice> all = existing;
    for (auto& [index, d] : shown) all.push_back(d);
    return all;
  }
  // Answers at once from the current list; the wait is ignored.
  bool wait_present(const ServerPlace& place, double) override { return present(place); }
  // The product string is all the code under test gets to tell PipeWire from PulseAudio; the form
  // cases set it to either kind.
  std::string product(double) override { return product_name; }

  // Each request is recorded before any failure is thrown, so loads also shows the attempt that
  // failed.
  std::uint32_t load_module(const std::string& name, const std::string& arguments, double) override {
    loads.push_back(name + " " + arguments);
    if (refuse_all || name == fail_module) throw DeviceError("the sound server did not load " + name + ": Module initialization failed");
    // The first load of rival_module first makes a nested load of the same module, which takes the
    // lower index and is the one shown. Clearing rival_module before recursing stops the recursion
    // after one level, and popping the nested entry keeps loads to this process's own requests. In
    // the sink case the rival's sink gets 20, the own sink 21 and the source 22.
    if (name == rival_module) {
      rival_module.clear();
      load_module(name, arguments, 0);  // another process's load of the same, a moment earlier
      loads.pop_back();
    }
    // The device's name is the text after "sink_name=" or "source_name=" up to the next space, or
    // to the end when no space follows. A null sink whose arguments carry PipeWire's virtual
    // source class is fed directly and counts as a source too.
    ServerDevice d;
    const bool source = name == "module-remap-source";
    const std::string key = source ? "source_name=" : "sink_name=";
    const auto at = arguments.find(key) + key.size();
    d.name = arguments.substr(at, arguments.find(' ', at) - at);
    d.fed = arguments.find("media.class=Audio/Source/Virtual ") != std::string::npos;  // PipeWire's
    d.source = source || d.fed;
    // A second device of the same name and side is not shown, but its module is still listed. next
    // grows on every call, the rival's nested one included.
    if (!taken(d)) shown[next] = d;  // the server renames a second one "<name>.2"
    arguments_of[next] = name + " " + arguments;
    return next++;
  }
  // Only devices that modules made are compared, not existing ones.
  bool taken(const ServerDevice& d) {
    for (auto& [index, m] : shown)
      if (m.name == d.name && m.source == d.source) return true;
    return false;
  }
  // Splits each stored text at its first space back into module name and arguments; the code under
  // test reads these arguments to find modules it may take as its own.
  std::vector<ServerModule> modules(double) override {
    std::vector<ServerModule> all;
    for (auto& [index, text] : arguments_of)
      all.push_back({index, text.substr(0, text.find(' ')), text.substr(text.find(' ') + 1)});
    return all;
  }
  // Removes the module and what it showed; an index that is not there is still recorded.
  void unload_module(std::uint32_t index, double) override {
    unloads.push_back(index);
    shown.erase(index);
    arguments_of.erase(index);
  }

  // Existing devices are never unloaded. Module indices start at 20, which is why the expected
  // made lists read 20, 21, 22.
  std::vector<ServerDevice> existing;
  std::map<std::uint32_t, ServerDevice> shown;  // what each module made, as the server shows it
  std::map<std::uint32_t, std::string> arguments_of;  // every module loaded, by index: name and arguments
  std::string rival_module;  // loaded by another process too, just before this one
  std::uint32_t next = 20;
  // Both lists are kept in call order, so the tests can check which came first.
  std::vector<std::string> loads;
  std::vector<std::uint32_t> unloads;
  bool refuse_all = false;
  std::string fail_module;
  // The default is not a PipeWire product, so the sink and remapped source form is used unless a
  // case sets otherwise.
  std::string product_name = "pulseaudio";
};

struct NameCase {
  const char* name;
  const char* source;
};

class VirtualMicrophoneNames : public ::testing::TestWithParam<NameCase> {};

// "  Game Mic (2)! " gives "game_mic_2": runs of spaces and punctuation become one underscore and
// none are left at the ends. A name of quotes and a backslash only, or an empty one, gives the
// default name.
TEST_P(VirtualMicrophoneNames, AreTheNameInLowerCaseWordsJoinedByUnderscores) {
  const VirtualMicrophone vm = virtual_microphone_names(GetParam().name);
  EXPECT_EQ(vm.source, GetParam().source);
  EXPECT_EQ(vm.sink, std::string(GetParam().source) + "_feed");
}

// Names join the index to the source because two cases expect the same default source, and
// parameter names must be unique.
INSTANTIATE_TEST_SUITE_P(Names, VirtualMicrophoneNames,
                         ::testing::Values(NameCase{"Wendrel Virtual Microphone", "wendrel_virtual_microphone"},
                                           NameCase{"  Game Mic (2)! ", "game_mic_2"},
                                           NameCase{"\"'\\", "wendrel_virtual_microphone"},
                                           NameCase{"", "wendrel_virtual_microphone"}),
                         [](const auto& info) { return std::to_string(info.index) + "_" + info.param.source; });

// The remapped source's master is the sink's monitor, so the sink is loaded first, and on removal
// the source is unloaded before the sink it reads from. The quotes in the display name are dropped
// from the description.
TEST(VirtualMicrophone, MakesTheSinkThenTheSourceFromItsMonitorAndRemovesThemLatestFirst) {
  ServerDouble server;
  const VirtualMicrophone vm = make_virtual_microphone(server, "Wendrel \"Virtual\" Microphone");
  ASSERT_EQ(server.loads.size(), 2u);
  EXPECT_THAT(server.loads[0], HasSubstr("module-null-sink sink_name=wendrel_virtual_microphone_feed "));
  EXPECT_THAT(server.loads[0], HasSubstr("device.description=\"Wendrel Virtual Microphone Feed\""));
  EXPECT_THAT(server.loads[1], HasSubstr("module-remap-source source_name=wendrel_virtual_microphone "
                                         "master=wendrel_virtual_microphone_feed.monitor"));
  EXPECT_THAT(server.loads[1], HasSubstr("device.form_factor=microphone"));
  EXPECT_THAT(server.loads[1], HasSubstr(" channels=1 channel_map=mono ")) << "a mono microphone on every server";
  EXPECT_EQ(vm.made, (std::vector<std::uint32_t>{20, 21}));
  remove_virtual_microphone(server, vm, 0.1);
  EXPECT_EQ(server.unloads, (std::vector<std::uint32_t>{21, 20}));
}

// Only a sink exists, so only the source is loaded. On the second call the source from module 20
// is found and nothing is loaded; 20 stays in made, and the existing sink, which no module of this
// process made, does not.
TEST(VirtualMicrophone, WhatExistsIsUsedAndOnlyTheMissingPartIsMade) {
  ServerDouble server;
  server.existing = {{"wendrel_virtual_microphone_feed", "", false, false, 1, 48000}};
  VirtualMicrophone vm = make_virtual_microphone(server, "Wendrel Virtual Microphone");
  EXPECT_EQ(vm.made, (std::vector<std::uint32_t>{20}));
  EXPECT_THAT(server.loads.at(0), HasSubstr("module-remap-source"));
  server.loads.clear();
  vm = make_virtual_microphone(server, "Wendrel Virtual Microphone");
  EXPECT_EQ(vm.made, (std::vector<std::uint32_t>{20})) << "what this process made is its own; the sink is not";
  EXPECT_TRUE(server.loads.empty());
}

struct LeftBehindCase {
  const char* name;
  long maker;                          // the process named in what an earlier run loaded; 0: no mark
  std::vector<std::uint32_t> adopted;  // what this run takes as its own
};

class VirtualMicrophoneLeftBehind : public ::testing::TestWithParam<LeftBehindCase> {};

// A run that ended without a shutdown (a crash, a kill) left its microphone on the server; the
// next run uses it, and removes it at shutdown only when the maker is gone.
TEST_P(VirtualMicrophoneLeftBehind, IsTakenAsItsOwnOnlyWhenItsMakerHasEnded) {
  // With a maker set, an earlier run under that process number makes the microphone and marks its
  // modules. With no maker, the same two modules are loaded by hand without a mark. The current
  // run is process 100, and its check reports only process 200 as running.
  ServerDouble server;
  const Maker earlier{GetParam().maker, nullptr};
  const Maker now{100, [](long process) { return process == 200; }};  // process 200 still runs
  if (GetParam().maker)
    make_virtual_microphone(server, "Crash Test", earlier);
  else
    for (const char* module : {"module-null-sink sink_name=crash_test_feed", "module-remap-source source_name=crash_test"}) {
      const std::string text = module;
      server.load_module(text.substr(0, text.find(' ')), text.substr(text.find(' ') + 1), 1);
    }
  server.loads.clear();
  // Only an earlier run whose process ended gives up its modules, as for process 300, which yields
  // {20, 21}. A maker still running, or no mark, leaves made empty, so shutdown leaves those
  // modules alone.
  const VirtualMicrophone vm = make_virtual_microphone(server, "Crash Test", now);
  EXPECT_TRUE(server.loads.empty()) << "nothing made twice";
  EXPECT_EQ(vm.made, GetParam().adopted);
  // The closing quote makes the match end at the number, so a mark of process 20 would not match
  // "=200'". With no maker, "=0'" is searched for and must be absent from the sink's module, the
  // first by index.
  const std::string mark = "wendrel.maker.process=" + std::to_string(GetParam().maker) + "'";
  EXPECT_EQ(server.arguments_of.begin()->second.find(mark) != std::string::npos, GetParam().maker != 0);
}

INSTANTIATE_TEST_SUITE_P(Makers, VirtualMicrophoneLeftBehind,
                         ::testing::Values(LeftBehindCase{"MakerEnded", 300, {20, 21}},
                                           LeftBehindCase{"MakerStillRuns", 200, {}},
                                           LeftBehindCase{"MadeByHand", 0, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RivalCase {
  const char* module;
  std::vector<std::uint32_t> made;      // what this process keeps as its own
  std::vector<std::uint32_t> unloaded;  // its second of a kind
};

class VirtualMicrophoneRival : public ::testing::TestWithParam<RivalCase> {};

// Two processes that make the same microphone at once: the module loaded first stays, the other
// process's copy goes again, so the desktop shows one microphone.
TEST_P(VirtualMicrophoneRival, KeepsTheFirstLoadedAndUnloadsItsOwnSecond) {
  // Sink rival: the rival's sink 20 stays, the own sink 21 is unloaded, and the own source 22 is
  // kept. Source rival: the own sink 20 is kept, the rival's source 21 stays, and the own source
  // 22 is unloaded. Either way two modules and two devices remain.
  ServerDouble server;
  server.rival_module = GetParam().module;
  const VirtualMicrophone vm = make_virtual_microphone(server, "Wendrel Virtual Microphone");
  EXPECT_EQ(vm.made, GetParam().made);
  EXPECT_EQ(server.unloads, GetParam().unloaded);
  EXPECT_EQ(server.shown.size(), 2u);
  EXPECT_EQ(server.arguments_of.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Modules, VirtualMicrophoneRival,
                         ::testing::Values(RivalCase{"module-null-sink", {22}, {21}},
                                           RivalCase{"module-remap-source", {20}, {22}}),
                         [](const auto& info) { return info.index == 0 ? std::string("Sink") : std::string("Source"); });

struct FormCase {
  const char* name;
  const char* product;
  bool virtual_source;                // the device layer plays into one
  std::vector<ServerDevice> existing;
  std::vector<std::string> loaded;    // the modules loaded, in order
  bool fed;                           // the engine plays into the source itself
};

class VirtualMicrophoneForm : public ::testing::TestWithParam<FormCase> {};

// A virtual source only where the server is PipeWire's and the device layer plays into it; a
// microphone found in either form is used as it is.
TEST_P(VirtualMicrophoneForm, IsOneVirtualSourceOnlyWherePipeWireServesAndTheLayerPlaysIntoIt) {
  ServerDouble server;
  server.product_name = GetParam().product;
  server.existing = GetParam().existing;
  // The last argument says whether the device layer can play into a virtual source. Only a
  // PipeWire product together with that layer loads a single null sink of the virtual source
  // class. A microphone already found, in either form, loads nothing.
  const VirtualMicrophone vm = make_virtual_microphone(server, "Wendrel Virtual Microphone", this_process(),
                                                       GetParam().virtual_source);
  std::vector<std::string> loaded;
  for (const std::string& load : server.loads) loaded.push_back(load.substr(0, load.find(' ')));
  EXPECT_EQ(loaded, GetParam().loaded);
  // An empty sink name is how a fed microphone shows that the engine plays into the source itself,
  // with no separate sink.
  EXPECT_EQ(vm.sink.empty(), GetParam().fed);
  EXPECT_EQ(vm.source, "wendrel_virtual_microphone");
  if (GetParam().fed && !server.loads.empty()) {
    EXPECT_THAT(server.loads[0], HasSubstr("module-null-sink media.class=Audio/Source/Virtual "
                                           "sink_name=wendrel_virtual_microphone rate=48000 channels=1 "
                                           "channel_map=mono "));
    EXPECT_THAT(server.loads[0], HasSubstr("device.description=\"Wendrel Virtual Microphone\" "));
    EXPECT_THAT(server.loads[0], HasSubstr("device.form_factor=microphone"));
    remove_virtual_microphone(server, vm, 0.1);
    EXPECT_TRUE(server.shown.empty());
  }
}

// The product string of a PulseAudio server running on PipeWire; the cases that expect one virtual
// source use it.
const std::string kPipeWire = "PulseAudio (on PipeWire 0.3.65)";
const ServerDevice kRemapped{"wendrel_virtual_microphone", "", true, false, 1, 48000};
const ServerDevice kFeed{"wendrel_virtual_microphone_feed", "", false, false, 1, 48000};
// Differs from kRemapped only in its extra last field; the VirtualSourceFound case shows that such
// a device is taken as fed.
const ServerDevice kVirtual{"wendrel_virtual_microphone", "", true, false, 1, 48000, true};

INSTANTIATE_TEST_SUITE_P(
    Servers, VirtualMicrophoneForm,
    ::testing::Values(
        FormCase{"PipeWire", kPipeWire.c_str(), true, {}, {"module-null-sink"}, true},
        FormCase{"PulseAudio", "pulseaudio", true, {}, {"module-null-sink", "module-remap-source"}, false},
        FormCase{"PipeWireThroughPortAudio", kPipeWire.c_str(), false, {}, {"module-null-sink", "module-remap-source"},
                 false},
        FormCase{"RemappedFound", kPipeWire.c_str(), true, {kFeed, kRemapped}, {}, false},
        FormCase{"VirtualSourceFound", kPipeWire.c_str(), true, {kVirtual}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The found virtual source is refused rather than used or remade, with the reason in the message,
// and nothing is loaded.
TEST(VirtualMicrophone, AVirtualSourceFoundWhereTheLayerCannotPlayIntoItIsRefusedWithTheReason) {
  ServerDouble server;
  server.existing = {kVirtual};
  try {
    make_virtual_microphone(server, "Wendrel Virtual Microphone", this_process(), false);
    FAIL() << "used";
  } catch (const DeviceError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot use the virtual microphone wendrel_virtual_microphone: it is a virtual source, which only "
              "PipeWire's own streams play into");
  }
  EXPECT_TRUE(server.loads.empty());
}

// The server's own failure text follows the prefix unchanged, and the sink loaded for this
// microphone is unloaded again before the error leaves.
TEST(VirtualMicrophone, ASourceThatCannotBeMadeTakesTheNewSinkAlongAndSaysWhy) {
  ServerDouble server;
  server.fail_module = "module-remap-source";
  try {
    make_virtual_microphone(server, "Wendrel Virtual Microphone");
    FAIL() << "made";
  } catch (const DeviceError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot make the virtual microphone: the sound server did not load module-remap-source: Module "
              "initialization failed");
  }
  EXPECT_TRUE(server.shown.empty()) << "the sink made for it is gone again, the probe's too";
}

// Here the very first load fails, and the message adds that the server does not allow loading
// modules; in the previous test the sink loaded, and the message has no such ending.
TEST(VirtualMicrophone, AServerThatLoadsNoModuleIsNamedAsRefusing) {
  ServerDouble server;
  server.refuse_all = true;
  try {
    make_virtual_microphone(server, "Wendrel Virtual Microphone");
    FAIL() << "made";
  } catch (const DeviceError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot make the virtual microphone: the sound server did not load "
                                    "module-null-sink: Module initialization failed - the sound server does "
                                    "not allow loading modules"));
  }
}

}  // namespace
}  // namespace wendrel
