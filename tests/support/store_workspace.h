// Building blocks for tests of the OTA backup store: a private workspace with a small guarded
// executable of known digest, and read-only looks at what the store left on disk.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace ota::testing {

// Contents of the guarded executable before and after an update, with their SHA-256.
inline const std::string kSourceContent = "source-binary\n";
inline const std::string kSourceDigest = "2684eae0589fcd51aa023361c41df2a12e778a99edcc31f6de9626ecea8cbaf4";
inline const std::string kTargetContent = "target-binary\n";
inline const std::string kTargetDigest = "265453310ac9a6c2f7aad3b3629126e2bcc54e55dc943b9b32d09fd9a17dffdc";
// SHA-256 of the empty text: a well-formed digest that no hashable file can match.
inline const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline const std::string kSampleTransactionId = "0123456789abcdef0123456789abcdef";

// A private directory holding the workspace root path (not yet created) and the guarded
// executable "tool" (mode 0755, source content).
struct StoreWorkspace {
  TempDir dir;
  std::string root = dir.join("ws");
  std::string active = root + "/active";
  std::string executable = dir.join("tool");

  StoreWorkspace() { writeFile(executable, kSourceContent, 0755); }

  std::string inActive(const std::string& name) const { return active + "/" + name; }
};

// The record text exactly as the store writes it.
inline std::string recordText(const std::string& transactionId, const std::string& sourcePath,
                              const std::string& sourceSha256, const std::string& targetSha256,
                              const std::string& phase) {
  return "ota-backup-v1\n" + transactionId + "\n" + sourcePath + "\n" + sourceSha256 + "\n" + targetSha256 + "\n" +
         phase + "\n";
}

// Names in `path` other than "." and "..", sorted; throws when the directory cannot be read.
inline std::vector<std::string> entryNames(const std::string& path) {
  DIR* stream = ::opendir(path.c_str());
  if (stream == nullptr) {
    throw std::runtime_error("entryNames: opendir " + path);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

// True when anything (a dangling link included) exists at `path`.
inline bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// lstat of `path`; throws when it does not exist.
inline struct stat entryStat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    throw std::runtime_error("entryStat: lstat " + path);
  }
  return st;
}

inline void makeDirectory(const std::string& path, unsigned mode = 0700) {
  if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("makeDirectory: " + path);
  }
}

inline void makeSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("makeSymlink: " + path);
  }
}

inline void makeHardLink(const std::string& existing, const std::string& path) {
  if (::link(existing.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("makeHardLink: " + path);
  }
}

}  // namespace ota::testing
