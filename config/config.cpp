#include "config/config.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/regular_file.h"
#include "config/python_number_text.h"

namespace wendrel {
namespace {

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

Configuration::Configuration(const std::filesystem::path& appdata) {
  if (appdata.empty()) throw std::runtime_error("APPDATA is not set: the application data folder cannot be formed");
  appdir = appdata / "Wendrel";
  log_dir = appdir / "logs";
  cfg_path = appdir / "config.json";
  std::filesystem::create_directories(appdir);
  std::filesystem::create_directories(log_dir);
}

WholeNumber profile_number_from_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return WholeNumber(1);
  std::optional<WholeNumber> n = parse_integer_text(bytes);
  return n ? *n : WholeNumber(1);
}

void profile_step(Configuration& config) {
  WholeNumber profile(1);
  std::string bytes;
  // A missing or unreadable file (a FIFO, a device, one over the cap) names no profile, like one
  // that holds no number.
  if (!read_file(config.appdir / "active_profile.txt", kMaxActiveProfileBytes, bytes))
    profile = profile_number_from_text(bytes);

  std::filesystem::path bank = config.appdir / "profiles" / ("profile_" + profile.decimal() + "_data");
  // Stored before the directory is made: saves go to the new profile even when creating it fails.
  config.bank_dir.store_value(bank);
  std::filesystem::create_directories(bank);
}

void load_record_length(Configuration& config, Reporter& reporter) {
  std::error_code ec;
  if (std::filesystem::exists(config.cfg_path, ec)) {
    std::string bytes;
    std::optional<std::string> error = read_file(config.cfg_path, kMaxConfigBytes, bytes);
    if (!error) error = read_config_document(bytes, config.settings);
    if (error) reporter.line("Config load error: " + printable_description(*error));
  }
  profile_step(config);
}

void reload_config(Configuration& config, Reporter& reporter, const std::function<void()>& rebind_hotkeys) {
  profile_step(config);
  load_record_length(config, reporter);
  if (rebind_hotkeys) rebind_hotkeys();
}

}  // namespace wendrel
