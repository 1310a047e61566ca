#include "config/config.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sstream>

#include "config/python_number_text.h"

namespace wendrel {
namespace {

// The whole file as bytes, or the description of why it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string& bytes) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return "cannot read " + path.string() + ": it is a directory";
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    const int err = errno;
    return "cannot open " + path.string() + ": " + (err ? std::strerror(err) : "unknown error");
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return "cannot read " + path.string();
  bytes = std::move(content).str();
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
  // A missing or unreadable file names no profile, like one that holds no number.
  if (!read_file(config.appdir / "active_profile.txt", bytes)) profile = profile_number_from_text(bytes);

  std::filesystem::path bank = config.appdir / "profiles" / ("profile_" + profile.decimal() + "_data");
  // Stored before the directory is made: saves go to the new profile even when creating it fails.
  config.bank_dir.store_value(bank);
  std::filesystem::create_directories(bank);
}

void load_record_length(Configuration& config, Reporter& reporter) {
  std::error_code ec;
  if (std::filesystem::exists(config.cfg_path, ec)) {
    std::string bytes;
    std::optional<std::string> error = read_file(config.cfg_path, bytes);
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
