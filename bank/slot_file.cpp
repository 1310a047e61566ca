#include "bank/slot_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/regular_file.h"

namespace wendrel {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void throw_errno(int err, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// Fails when the file exists already. The C runtime that MinGW links by default predates fopen's
// "x" mode, so Windows goes through the descriptor call that has always had O_EXCL.
File create_new_file(const std::filesystem::path& path) {
#ifdef _WIN32
  const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  File f(_fdopen(fd, "wb"));
  if (!f) {
    const int err = errno;
    _close(fd);
    errno = err;
  }
  return f;
#else
  return File(std::fopen(path.c_str(), "wbx"));
#endif
}

int flush_to_disk(std::FILE* f) {
#ifdef _WIN32
  return _commit(_fileno(f));
#else
  return ::fsync(::fileno(f));
#endif
}

// Makes the rename itself survive a power cut; a failure here leaves a correct file anyway.
void flush_folder(const std::filesystem::path& folder) {
#ifndef _WIN32
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#else
  (void)folder;
#endif
}

// Unique per save, so that two saves of one slot at once never write into the same temporary.
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
#ifdef _WIN32
  const long pid = _getpid();
#else
  const long pid = ::getpid();
#endif
  std::filesystem::path tmp = target;
  tmp += ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter.fetch_add(1));
  return tmp;
}

void write_all(const std::filesystem::path& tmp, std::span<const std::uint8_t> bytes) {
  File f = create_new_file(tmp);
  if (!f) throw_errno(errno, "cannot create", tmp);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
    throw_errno(errno, "cannot write", tmp);
  if (std::fflush(f.get()) != 0) throw_errno(errno, "cannot write", tmp);
  if (flush_to_disk(f.get()) != 0) throw_errno(errno, "cannot flush", tmp);
  std::FILE* raw = f.release();
  if (std::fclose(raw) != 0) throw_errno(errno, "cannot close", tmp);
}

}  // namespace

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  return read_regular_file(path, max_bytes);
}

void replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path tmp = temporary_beside(target);
  try {
    write_all(tmp, bytes);
    std::error_code ec;
    std::filesystem::rename(tmp, target, ec);
#ifdef _WIN32
    // Windows refuses to replace a file that another program holds open, and virus scanners,
    // indexers, players and a reload of the bank each hold a slot file for a moment: the save
    // waits up to half a second for it to close. A folder in the way stays there.
    std::error_code not_a_folder;
    for (int wait_ms = 2; ec == std::errc::permission_denied && wait_ms <= 256 &&
                          !std::filesystem::is_directory(target, not_a_folder);
         wait_ms *= 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      std::filesystem::rename(tmp, target, ec);
    }
#endif
    if (ec) throw std::system_error(ec, "cannot replace " + target.string());
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw;
  }
  flush_folder(target.parent_path());
}

double file_mtime_seconds(const std::filesystem::path& path) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot stat " + path.string());
  // 100 ns ticks since 1601, split and summed the way Python forms st_mtime on Windows.
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;
  constexpr std::uint64_t kSecondsFrom1601To1970 = 11'644'473'600;
  const std::uint64_t ticks =
      (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  const auto seconds = static_cast<std::int64_t>(ticks / kTicksPerSecond) - static_cast<std::int64_t>(kSecondsFrom1601To1970);
  const auto nanoseconds = static_cast<std::int64_t>(ticks % kTicksPerSecond) * 100;
  return static_cast<double>(seconds) + static_cast<double>(nanoseconds) * 1e-9;
#else
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw_errno(errno, "cannot stat", path);
  // The same sum Python forms for st_mtime, so both report the very same number.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
#endif
}

}  // namespace wendrel
