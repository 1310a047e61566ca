/*
 * Supplies the no-op reset_file_attributes for every build that is not Windows.
 */
#include "bank/file_attributes.h"

#ifndef _WIN32
namespace wendrel {

void reset_file_attributes(const std::filesystem::path&) noexcept {}

}  // namespace wendrel
#endif
