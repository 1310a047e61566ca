/*
 * Windows build: sets the file to FILE_ATTRIBUTE_NORMAL and ignores whether that worked.
 */
#include <windows.h>

#include "bank/file_attributes.h"

namespace wendrel {

void reset_file_attributes(const std::filesystem::path& path) noexcept {
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace wendrel
