// A fresh directory under the system's temp dir, removed with everything in
// it when the object goes (read-only entries included).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path()/relative as text.
  std::string path(const std::string& relative) const { return (path_ / relative).string(); }
  // Writes `content` to path()/relative, creating directories on the way.
  void write(const std::string& relative, std::string_view content = {}) const;
  // Creates the directory path()/relative and those above it.
  void mkdir(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace support
