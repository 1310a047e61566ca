#pragma once

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace wendrel::testing {

// Things a user's folder can hold where the engine expects a small regular file.
enum class OddFile { kFifo, kDevZero, kDirectory, kOversized };

inline const char* odd_file_name(OddFile kind) {
  switch (kind) {
    case OddFile::kFifo: return "Fifo";
    case OddFile::kDevZero: return "DevZeroSymlink";
    case OddFile::kDirectory: return "Directory";
    case OddFile::kOversized: return "Oversized";
  }
  return "";
}

// Makes `path` into the odd file; an oversized one is sparse, so its size costs no disk. Skips the
// test where the platform has no such thing.
inline void make_odd_file(const std::filesystem::path& path, OddFile kind, std::uintmax_t oversize) {
  switch (kind) {
    case OddFile::kFifo:
#ifdef _WIN32
      GTEST_SKIP() << "no FIFOs in a Windows folder";
#else
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
#endif
      break;
    case OddFile::kDevZero:
#ifdef _WIN32
      GTEST_SKIP() << "no /dev/zero on Windows";
#else
      std::filesystem::create_symlink("/dev/zero", path);
#endif
      break;
    case OddFile::kDirectory:
      std::filesystem::create_directory(path);
      break;
    case OddFile::kOversized:
      std::ofstream(path, std::ios::binary).put('\0');
      std::filesystem::resize_file(path, oversize);
      break;
  }
}

// The error text of a reader that refuses the odd file.
inline std::string odd_file_refusal(const std::filesystem::path& path, OddFile kind, std::uintmax_t max_bytes) {
  const std::string head = "cannot read " + path.string() + ": it is ";
  switch (kind) {
    case OddFile::kFifo: return head + "a FIFO, not a regular file";
    case OddFile::kDevZero: return head + "a character device, not a regular file";
    case OddFile::kDirectory: return head + "a directory, not a regular file";
    case OddFile::kOversized: return head + "larger than " + std::to_string(max_bytes) + " bytes";
  }
  return head;
}

// Runs `call` and says whether it returned within the time a user would wait for a file to be
// read. A call stuck opening a FIFO is set free by a writer that opens and closes it, so that a
// hang fails the test instead of hanging the suite.
inline bool returns_promptly(const std::function<void()>& call, const std::filesystem::path& fifo) {
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool prompt = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
#ifndef _WIN32
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
#else
  (void)fifo;
#endif
  runner.join();
  done.get();
  return prompt;
}

}  // namespace wendrel::testing
