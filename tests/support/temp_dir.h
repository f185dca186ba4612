// A fresh private directory per test, removed with everything below it (links are
// removed, never followed).
#pragma once

#include <string>

namespace ota::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Small file helpers for building fixtures; each aborts the test on failure.
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0600);
std::string readFile(const std::string& path);

}  // namespace ota::testing
