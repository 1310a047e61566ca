#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace wendrel::test {

// A new, empty folder for the running test: <temporary root>/<prefix>_<pid>_<suite>_<test>.
// The temporary root is TMPDIR when it is set (scripts/test.sh gives every run one of its own and
// removes it at the end). The '/' of parameterised names becomes '_', so that the folder is one
// level deep and one remove_all takes all of it; the process id keeps two runs at once apart.
inline std::filesystem::path make_test_folder(const std::string& prefix) {
#ifdef _WIN32
  const long pid = _getpid();
#else
  const long pid = static_cast<long>(::getpid());
#endif
  std::string name = prefix + "_" + std::to_string(pid);
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    name += std::string("_") + info->test_suite_name() + "_" + info->name();
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  const auto folder = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// make_test_folder for a test without a fixture: the folder goes with the object.
class TestFolder {
 public:
  explicit TestFolder(const std::string& prefix) : path_(make_test_folder(prefix)) {}
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace wendrel::test
