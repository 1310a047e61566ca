#pragma once

// The backend's one connection to the PipeWire server: its thread loop, its lock, and what its
// registry shows.

#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/audio_device.h"

namespace wendrel::pipewire_backend {

// A host's call waits no longer than this for the server: connecting, and the session manager's
// link of a new stream (WirePlumber links within a few milliseconds).
constexpr double kAnswerWait = 0.5;
constexpr double kLinkWait = 0.8;

// The loop's lock, held for a scope. Every call on the connection's objects is made under it,
// from any thread but the loop's own.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// pw_init, once in the process, with PipeWire's own messages sent to the driver log.
void init_pipewire_once();

// Waits on the loop (its lock held) until `done` or the deadline; true when done.
template <class Deadline, class Done>
bool wait_on_loop(pw_thread_loop* loop, Deadline deadline, Done done) {
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    timespec until{};
    pw_thread_loop_get_time(loop, &until, left.count());
    pw_thread_loop_timed_wait_full(loop, &until);
  }
  return true;
}

// One connection to the PipeWire server, with what its registry shows: node names, ports and links,
// what a stream's check after linking needs and what a stream that links itself needs.
class Connection {
 public:
  struct Link {
    std::uint32_t output_node = 0;
    std::uint32_t input_node = 0;
  };
  struct Port {
    std::uint32_t node = 0;
    bool output = false;
    std::uint32_t index = 0;  // its place among the node's ports of its direction
  };

  // Throws DeviceError when no server answers within `seconds`.
  static std::shared_ptr<Connection> open(double seconds);

  ~Connection() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pw_thread_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }
  bool lost() const { return lost_.load(); }

  // A round trip: everything the server had announced before it has arrived. Loop lock held.
  bool sync_locked(double seconds);

  // Loop lock held.
  std::optional<std::uint32_t> node_named(const std::string& name) const {
    for (const auto& [id, n] : nodes_)
      if (n == name) return id;
    return std::nullopt;
  }
  std::string node_name(std::uint32_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? std::string() : it->second;
  }
  // The ids of a node's ports of one direction, in their order on the node.
  std::vector<std::uint32_t> ports(std::uint32_t node, bool output) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;  // index, id
    for (const auto& [id, p] : ports_)
      if (p.node == node && p.output == output) found.emplace_back(p.index, id);
    std::sort(found.begin(), found.end());
    std::vector<std::uint32_t> out;
    for (const auto& [index, id] : found) out.push_back(id);
    return out;
  }
  // The nodes linked to `node` on its side of the graph (its outputs' peers for a playback
  // stream, its inputs' for a capture stream).
  std::vector<std::uint32_t> peers(std::uint32_t node, bool node_is_input) const {
    std::vector<std::uint32_t> out;
    for (const auto& [id, l] : links_) {
      if (node_is_input && l.input_node == node) out.push_back(l.output_node);
      if (!node_is_input && l.output_node == node) out.push_back(l.input_node);
    }
    return out;
  }

 private:
  Connection() = default;

  static void on_done(void* data, std::uint32_t id, int seq) {
    auto& c = *static_cast<Connection*>(data);
    if (id == PW_ID_CORE) c.done_seq_ = std::max(c.done_seq_, seq);
    pw_thread_loop_signal(c.loop_, false);
  }

  static void on_error(void* data, std::uint32_t id, int, int res, const char*) {
    auto& c = *static_cast<Connection*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) c.lost_.store(true);
    pw_thread_loop_signal(c.loop_, false);
  }

  static void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                        const spa_dict* props) {
    auto& c = *static_cast<Connection*>(data);
    if (!props) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
      c.nodes_[id] = name ? name : "";
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
      const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
      const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
      const char* index = spa_dict_lookup(props, PW_KEY_PORT_ID);
      if (node && direction)
        c.ports_[id] = Port{static_cast<std::uint32_t>(std::strtoul(node, nullptr, 10)),
                            std::strcmp(direction, "out") == 0,
                            index ? static_cast<std::uint32_t>(std::strtoul(index, nullptr, 10)) : 0};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      const char* out = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
      const char* in = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
      if (out && in)
        c.links_[id] = Link{static_cast<std::uint32_t>(std::strtoul(out, nullptr, 10)),
                            static_cast<std::uint32_t>(std::strtoul(in, nullptr, 10))};
    }
    pw_thread_loop_signal(c.loop_, false);
  }

  static void on_global_remove(void* data, std::uint32_t id) {
    auto& c = *static_cast<Connection*>(data);
    c.nodes_.erase(id);
    c.ports_.erase(id);
    c.links_.erase(id);
    pw_thread_loop_signal(c.loop_, false);
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook core_listener_{};
  spa_hook registry_listener_{};
  int done_seq_ = -1;
  std::atomic<bool> lost_{false};
  std::map<std::uint32_t, std::string> nodes_;
  std::map<std::uint32_t, Port> ports_;
  std::map<std::uint32_t, Link> links_;
};

}  // namespace wendrel::pipewire_backend
