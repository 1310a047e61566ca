#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine_state.h"

namespace wendrel::config_test {

// A fresh engine state on a private APPDATA folder, removed afterwards.
class ConfigFixture {
 protected:
  ConfigFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wendrel_config_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    state_ = &reset_engine_state_for_tests(root_, nullptr, nullptr);
  }
  ~ConfigFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  EngineState& state() { return *state_; }
  const std::filesystem::path& appdir() const { return state_->appdir; }
  std::filesystem::path bank(const std::string& name) const { return appdir() / "profiles" / name; }
  std::filesystem::path bank_dir() { return *state_->bank_dir.load(); }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(appdir() / name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

 private:
  std::filesystem::path root_;
  EngineState* state_ = nullptr;
};

}  // namespace wendrel::config_test
