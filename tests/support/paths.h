// Where the tests find the repository and the programs they run.
#pragma once

#include <filesystem>

namespace support {

// The repository root (the service's usual working directory).
std::filesystem::path source_dir();
// The service executable, which lands beside the test binaries.
std::filesystem::path web_executable();

}  // namespace support
