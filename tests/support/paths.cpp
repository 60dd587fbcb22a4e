/*
 * Derives locations from the compile-time KW_SOURCE_DIR and this process's own /proc link.
 */
#include "tests/support/paths.h"

namespace support {

std::filesystem::path sourceDir() { return std::filesystem::path(KW_SOURCE_DIR); }

std::filesystem::path webExecutable() { return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "web"; }

}  // namespace support
