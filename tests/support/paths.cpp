#include "tests/support/paths.h"

namespace support {

std::filesystem::path source_dir() { return std::filesystem::path(KW_SOURCE_DIR); }

std::filesystem::path web_executable() { return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "web"; }

}  // namespace support
