#pragma once

#include <filesystem>

namespace wendrel {

// Makes an existing file a normal file (no hidden, read-only or system attribute) so that it can
// be replaced. Only Windows has such attributes; elsewhere this does nothing. Failures are ignored:
// the write that follows reports any real problem.
void reset_file_attributes(const std::filesystem::path& path) noexcept;

}  // namespace wendrel
