#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace wendrel {

// The whole content of the regular file at path, symbolic links followed. The engine reads files
// that the user's folders hold, where a FIFO, a device or a huge file can stand under the expected
// name: such a file is refused at once instead of blocking the open or filling memory. The open
// never waits, and the type and size come from the opened file itself, so a file swapped in
// between the check and the read is still caught. Throws std::system_error when the file cannot
// be opened or read, std::runtime_error when it is no regular file or holds more than max_bytes;
// what() names the path.
std::vector<std::uint8_t> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

}  // namespace wendrel
