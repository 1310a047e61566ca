#include "config/config.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <vector>

#include "config/number_text.h"
#include "engine/engine_state.h"
#include "engine/regular_file.h"

namespace wendrel {
namespace {

std::mutex g_rebind_mutex;
std::function<void()> g_reload_hotkeys;

// The whole file as bytes, or the description of why it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes, std::string& bytes) {
  try {
    const std::vector<std::uint8_t> content = read_regular_file(path, max_bytes);
    bytes.assign(content.begin(), content.end());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

WholeNumber profile_number_from_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return WholeNumber(1);
  std::optional<WholeNumber> n = parse_integer_text(bytes);
  return n ? *n : WholeNumber(1);
}

void profile_step() {
  EngineState& e = engine();
  WholeNumber profile(1);
  std::string bytes;
  // A missing or unreadable file (a FIFO, a device, one over the cap) names no profile, like one
  // that holds no number.
  if (!read_file(e.appdir / "active_profile.txt", kMaxActiveProfileBytes, bytes))
    profile = profile_number_from_text(bytes);

  std::filesystem::path bank = e.appdir / "profiles" / ("profile_" + profile.decimal() + "_data");
  // Stored before the directory is made: saves go to the new profile even when creating it fails.
  e.bank_dir.store_value(bank);
  std::filesystem::create_directories(bank);
}

void load_record_length() {
  EngineState& e = engine();
  std::error_code ec;
  if (std::filesystem::exists(e.cfg_path, ec)) {
    std::string bytes;
    std::optional<std::string> error = read_file(e.cfg_path, kMaxConfigBytes, bytes);
    if (!error) error = read_config_document(bytes, e.settings);
    if (error) e.reporter.line("Config load error: " + printable_description(*error));
  }
  profile_step();
}

void set_reload_hotkeys(std::function<void()> rebind) {
  std::lock_guard lock(g_rebind_mutex);
  g_reload_hotkeys = std::move(rebind);
}

void reload_config() {
  profile_step();
  load_record_length();
  std::function<void()> rebind;
  {
    std::lock_guard lock(g_rebind_mutex);
    rebind = g_reload_hotkeys;
  }
  if (rebind) rebind();
}

}  // namespace wendrel
