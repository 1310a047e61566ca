/*
 * Gives each test a fresh engine state rooted in its own new temporary folder, with helpers to
 * write files into the app folder and to name profile bank folders, and removes the folder when
 * the test ends.
 */
#pragma once

#include <gtest/gtest.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "engine/engine_state.h"

namespace wendrel::config_test {

// A fresh engine state on a private APPDATA folder, removed afterwards.
class ConfigFixture {
 protected:
  ConfigFixture() {
    root_ = new_private_folder();
    state_ = &reset_engine_state_for_tests(root_, nullptr, nullptr);
  }
  // Tries up to 100 random names; create_directory returns false when the name already exists, so
  // only a folder this call made is returned.
  static std::filesystem::path new_private_folder() {
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "wendrel_config_%08x", entropy());
      const auto folder = std::filesystem::temp_directory_path() / name;
      if (std::filesystem::create_directory(folder)) return folder;
    }
    throw std::runtime_error("cannot make a private temporary folder");
  }
  // Errors are caught in ec, so cleanup never throws from a destructor.
  ~ConfigFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  EngineState& state() { return *state_; }
  const std::filesystem::path& appdir() const { return state_->config.appdir; }
  std::filesystem::path bank(const std::string& name) const { return appdir() / "profiles" / name; }
  std::filesystem::path bank_dir() { return *state_->config.bank_dir.load(); }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(appdir() / name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

 private:
  std::filesystem::path root_;
  EngineState* state_ = nullptr;
};

}  // namespace wendrel::config_test
