#include "base/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace wendrel {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
#ifdef _WIN32
    _close(fd_);
#else
    ::close(fd_);
#endif
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail_errno(int err, const char* what, const std::filesystem::path& path) {
  throw std::system_error(err ? err : EIO, std::generic_category(), std::string(what) + " " + path.string());
}

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
  throw std::runtime_error("cannot read " + path.string() + ": it is " + why);
}

[[noreturn]] void refuse_size(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  refuse(path, "larger than " + std::to_string(max_bytes) + " bytes");
}

#ifdef _WIN32
using Stat = struct _stat64;
constexpr unsigned kTypeMask = _S_IFMT;
constexpr unsigned kRegular = _S_IFREG;
constexpr unsigned kDirectory = _S_IFDIR;
constexpr unsigned kCharacterDevice = _S_IFCHR;
constexpr unsigned kFifo = _S_IFIFO;
#else
using Stat = struct stat;
constexpr unsigned kTypeMask = S_IFMT;
constexpr unsigned kRegular = S_IFREG;
constexpr unsigned kDirectory = S_IFDIR;
constexpr unsigned kCharacterDevice = S_IFCHR;
constexpr unsigned kFifo = S_IFIFO;
#endif

std::string type_name(unsigned mode) {
  switch (mode & kTypeMask) {
    case kDirectory: return "a directory";
    case kCharacterDevice: return "a character device";
    case kFifo: return "a FIFO";
#ifndef _WIN32
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
#endif
  }
  return "something";
}

Descriptor open_without_waiting(const std::filesystem::path& path) {
#ifdef _WIN32
  // Windows has no FIFOs or devices in a folder; a directory is what cannot be opened as a file.
  const int fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    const int err = errno;
    std::error_code ec;
    if (err == EACCES && std::filesystem::is_directory(path, ec)) refuse(path, "a directory, not a regular file");
    fail_errno(err, "cannot open", path);
  }
  return Descriptor(fd);
#else
  // Opening a FIFO for reading waits for a writer unless it is non-blocking; O_NOCTTY keeps a
  // terminal from becoming the process's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail_errno(errno, "cannot open", path);
  return Descriptor(fd);
#endif
}

Stat status_of(const Descriptor& file, const std::filesystem::path& path) {
  Stat st{};
#ifdef _WIN32
  if (_fstat64(file.get(), &st) != 0) fail_errno(errno, "cannot read", path);
#else
  if (::fstat(file.get(), &st) != 0) fail_errno(errno, "cannot read", path);
#endif
  return st;
}

// Back to ordinary reads for the regular file, so that a file system that honours the flag for
// regular files cannot answer a read with "try again".
void wait_for_data(const Descriptor& file, const std::filesystem::path& path) {
#ifndef _WIN32
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail_errno(errno, "cannot read", path);
#else
  (void)file;
  (void)path;
#endif
}

long read_some(const Descriptor& file, std::uint8_t* into, std::size_t n) {
#ifdef _WIN32
  return _read(file.get(), into, static_cast<unsigned>(n));
#else
  for (;;) {
    const ssize_t got = ::read(file.get(), into, n);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
#endif
}

}  // namespace

std::vector<std::uint8_t> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  const Descriptor file = open_without_waiting(path);
  const Stat st = status_of(file, path);
  if ((static_cast<unsigned>(st.st_mode) & kTypeMask) != kRegular)
    refuse(path, type_name(static_cast<unsigned>(st.st_mode)) + ", not a regular file");
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) refuse_size(path, max_bytes);
  wait_for_data(file, path);

  // The size is only a hint: the file may grow or shrink while it is read, so the cap holds for
  // what is actually read.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (out.size() > max_bytes) refuse_size(path, max_bytes);
      out.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(max_bytes + 1, out.size() * 2)));
    }
    const std::size_t chunk = std::min<std::size_t>(out.size() - filled, std::size_t{1} << 20);
    const long got = read_some(file, out.data() + filled, chunk);
    if (got < 0) fail_errno(errno, "cannot read", path);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  out.resize(filled);
  return out;
}

}  // namespace wendrel
