#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace wendrel {

// Far beyond any slot file (ten seconds are under 1 MB), small enough to read into memory.
inline constexpr std::uintmax_t kMaxSlotFileBytes = std::uintmax_t{256} << 20;

// The whole file, which must be a regular file of at most max_bytes; anything else (a FIFO, a
// device, a directory, a larger file) fails at once without blocking. Throws std::system_error or
// std::runtime_error, both naming the path.
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Replaces the file at target by one holding bytes, or leaves it as it was: the bytes go to a new
// temporary file in the same folder, are flushed to the disk, and the temporary is renamed over
// the target. On failure the temporary is removed and std::system_error (with the path) is thrown.
void replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// The modification time in seconds since the Unix epoch, as Python's os.path.getmtime reports it.
double file_mtime_seconds(const std::filesystem::path& path);

}  // namespace wendrel
