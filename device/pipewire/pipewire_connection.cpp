/*
 * Opens the backend's connection to the PipeWire server. PipeWire is initialized once per process,
 * with its log sent to the driver log. Then a thread loop, a context, a core connection and a
 * registry are built, the last two under the loop's lock. Listeners fill the Connection's maps,
 * and a sync round trip proves the server answers. Any failed step throws DeviceError, and
 * dropping the shared pointer destroys the partly built Connection.
 */
#include "device/pipewire/pipewire_connection.h"

#include <mutex>

#include "device/pipewire/pipewire_log.h"

namespace wendrel::pipewire_backend {

// call_once runs the setup only once, even when several threads open their first connection at the
// same time.
void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    pw_init(nullptr, nullptr);
    // PipeWire prints its warnings on stderr, which belongs to the host.
    route_pipewire_log();
  });
}

std::shared_ptr<Connection> Connection::open(double seconds) {
  init_pipewire_once();
  auto c = std::shared_ptr<Connection>(new Connection());
  c->loop_ = pw_thread_loop_new("wendrel-pw", nullptr);
  if (!c->loop_) throw DeviceError("cannot start PipeWire's loop");
  // client-rt.conf gives the data thread real-time priority where the system allows it.
  c->context_ = pw_context_new(pw_thread_loop_get_loop(c->loop_),
                               pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (!c->context_) throw DeviceError("cannot make a PipeWire context");
  if (pw_thread_loop_start(c->loop_) < 0) throw DeviceError("cannot start PipeWire's loop");
  // The lock is taken only after the loop thread runs; it keeps that thread's callbacks off the
  // maps during the calls below and the wait.
  LoopLock lock(c->loop_);
  c->core_ = pw_context_connect(c->context_, pw_properties_new(PW_KEY_REMOTE_INTENTION, "generic", nullptr), 0);
  if (!c->core_) throw DeviceError("no PipeWire server to connect to");
  // Static, because the listener keeps a pointer to this table for as long as the core exists.
  static const pw_core_events core_events = {
      .version = PW_VERSION_CORE_EVENTS,
      .info = nullptr,
      .done = &Connection::on_done,
      .ping = nullptr,
      .error = &Connection::on_error,
      .remove_id = nullptr,
      .bound_id = nullptr,
      .add_mem = nullptr,
      .remove_mem = nullptr,
#if PW_VERSION_CORE_EVENTS >= 1
      .bound_props = nullptr,
#endif
  };
  pw_core_add_listener(c->core_, &c->core_listener_, &core_events, c.get());
  c->registry_ = pw_core_get_registry(c->core_, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registry_events = {
      .version = PW_VERSION_REGISTRY_EVENTS,
      .global = &Connection::on_global,
      .global_remove = &Connection::on_global_remove,
  };
  pw_registry_add_listener(c->registry_, &c->registry_listener_, &registry_events, c.get());
  // A completed round trip also means the registry's first nodes, ports and links have arrived
  // before open returns.
  if (!c->sync_locked(seconds)) throw DeviceError("the PipeWire server does not answer");
  return c;
}

bool Connection::sync_locked(double seconds) {
  // on_done records this sequence in done_seq_: seq 3 counts as done once done_seq_ reaches 3. A
  // lost connection ends the wait early, but the result is still false.
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  return wait_on_loop(loop_, deadline, [&] { return lost_.load() || done_seq_ >= seq; }) && !lost_.load();
}

}  // namespace wendrel::pipewire_backend
