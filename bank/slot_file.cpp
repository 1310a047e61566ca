#include "bank/slot_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace wendrel {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void throw_errno(int err, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

File open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return File(_wfopen(path.c_str(), wmode.c_str()));
#else
  return File(std::fopen(path.c_str(), mode));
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
  File f = open_file(tmp, "wbx");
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
  File f = open_file(path, "rb");
  if (!f) throw_errno(errno, "cannot open", path);
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
    if (out.size() + n > max_bytes)
      throw std::length_error(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    out.insert(out.end(), chunk, chunk + n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(f.get())) throw_errno(errno ? errno : EIO, "cannot read", path);
  return out;
}

void replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path tmp = temporary_beside(target);
  try {
    write_all(tmp, bytes);
    std::error_code ec;
    std::filesystem::rename(tmp, target, ec);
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
  const auto t = std::filesystem::last_write_time(path);
  const auto sys = std::chrono::clock_cast<std::chrono::system_clock>(t);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
#else
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw_errno(errno, "cannot stat", path);
  // The same sum Python forms for st_mtime, so both report the very same number.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
#endif
}

}  // namespace wendrel
