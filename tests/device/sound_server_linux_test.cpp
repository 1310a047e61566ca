// The connection to the sound server against a private server that dies and comes back.

#include "device/sound_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "device/audio_device.h"
#include "tests/support/eventually.h"
#include "tests/support/private_sound_server.h"

namespace wendrel::testing {
namespace {

using Kind = ServerPlace::Kind;

// Counts the entries of /proc/self/fd, the process's open file descriptors, including the one the
// directory iterator holds while it counts; it serves as a before-and-after gauge, not an exact
// figure.
int open_files() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator{}));
}

// True when some listed device has exactly this name and this source flag, so a sink and a source
// of the same name are different entries.
bool lists(const std::vector<ServerDevice>& devices, const std::string& name, bool source) {
  return std::any_of(devices.begin(), devices.end(), [&](auto& d) { return d.name == name && d.source == source; });
}

TEST(SoundServerConnection, ListsAndLoadsAndAfterTheServerDiedComesBackWithoutLeaking) {
  PrivateSoundServer server;
  if (!server.started()) GTEST_SKIP() << "no PulseAudio to run a private sound server";
  auto connection = open_sound_server(server.address());
  std::atomic<int> changes{0};
  connection->on_change([&changes] { ++changes; });

  const auto devices = connection->devices();
  EXPECT_TRUE(lists(devices, "wendrel_vmic", false));
  EXPECT_TRUE(lists(devices, "wendrel_mic_src.monitor", true));
  const ServerPlace vmic{Kind::kSink, "wendrel_vmic"};
  EXPECT_TRUE(connection->present(vmic));
  EXPECT_TRUE(connection->present({Kind::kDefault, ""}));
  EXPECT_FALSE(connection->present({Kind::kSource, "wendrel_vmic"})) << "a sink is no source";

  const ServerPlace late{Kind::kSink, "wendrel_late"};
  const auto module = connection->load_module("module-null-sink", "sink_name=wendrel_late");
  EXPECT_TRUE(connection->wait_present(late, 2.0));
  EXPECT_TRUE(lists(connection->devices(), "wendrel_late", false));
  connection->unload_module(module, 2.0);
  EXPECT_TRUE(eventually([&] { return !connection->present(late); }, 2.0));
  EXPECT_THROW(connection->load_module("module-no-such-thing", ""), DeviceError);

  // The descriptor count is taken while still connected, so the reconnect attempts after the kill
  // are measured against it.
  const int files = open_files();
  server.kill();
  EXPECT_TRUE(eventually([&] { return !connection->connected() && !connection->present(vmic); }, 2.0));
  EXPECT_FALSE(connection->present({Kind::kDefault, ""}));
  // The module id belongs to the server that was killed; with no connection the unload throws
  // DeviceError.
  EXPECT_THROW(connection->unload_module(module, 0.1), DeviceError);
  // Ten attempts to connect again, each refused.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Two descriptors of slack beyond the connected count; a socket kept by each refused attempt
  // over two seconds would go past it.
  EXPECT_LE(open_files(), files + 2) << "every failed attempt lets its socket go";

  // Changes are counted just before the restart, so a larger count afterwards shows the server's
  // return itself called on_change.
  const int before_return = changes.load();
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(eventually([&] { return connection->present(vmic); }, 3.0));
  EXPECT_GT(changes.load(), before_return);
  // The list is read from the server that came back.
  EXPECT_TRUE(lists(connection->devices(), "wendrel_headset", false));
}

// Each question gives up at its deadline with its own message; the answers that come once the
// server goes on must find nothing of the callers that gave up (the sanitizer builds see it).
TEST(SoundServerConnection, QuestionsToAStoppedServerFailAtTheirDeadlineAndTheLateAnswersAreHarmless) {
  PrivateSoundServer server;
  if (!server.started()) GTEST_SKIP() << "no PulseAudio to run a private sound server";
  auto connection = open_sound_server(server.address());
  // Modules are listed while the server runs; the private server is expected to hold a null sink
  // loaded with sink_name=wendrel_vmic.
  const auto modules = connection->modules();
  EXPECT_TRUE(std::any_of(modules.begin(), modules.end(), [](auto& m) {
    return m.name == "module-null-sink" && m.argument.find("sink_name=wendrel_vmic") != std::string::npos;
  }));

  // Each call is paired with its exact DeviceError text; each uses a 0.2 second deadline, so the
  // three questions to the stopped server take about 0.6 seconds together.
  const std::pair<std::function<void()>, std::string> questions[] = {
      {[&] { connection->devices(0.2); }, "the sound server did not list its devices in time"},
      {[&] { connection->modules(0.2); }, "the sound server did not list its modules in time"},
      {[&] { connection->load_module("module-null-sink", "sink_name=wendrel_stopped", 0.2); },
       "the sound server did not load module-null-sink: the sound server did not answer"},
  };
  // Stopped rather than killed, so every question below must end at its own deadline with its
  // in-time message.
  server.stop();
  for (auto& [ask, message] : questions) {
    try {
      ask();
      ADD_FAILURE() << "a stopped server answered; expected: " << message;
    } catch (const DeviceError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Once resumed, the answers to the three abandoned questions arrive, and the connection must
  // still answer new questions normally.
  server.resume();
  EXPECT_TRUE(lists(connection->devices(), "wendrel_vmic", false));
  EXPECT_FALSE(connection->modules().empty());
}

TEST(SoundServerConnection, NoServerAtAllAnswersNoDevicesAndNothingPresent) {
  // The socket path does not exist, so no connection is ever made.
  auto connection = open_sound_server("unix:/nonexistent/wendrel/native");
  // With no server, devices() throws, while connected() and present() answer false.
  EXPECT_THROW(connection->devices(), DeviceError);
  EXPECT_FALSE(connection->connected());
  EXPECT_FALSE(connection->present({Kind::kDefault, ""}));
}

}  // namespace
}  // namespace wendrel::testing
