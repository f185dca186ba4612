// The identity record of one file: metadata of the opened inode, content digest and
// SELinux label digest, refused when the file changes while it is read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace ota {

struct FileSnapshot {
  std::string path;
  std::string sha256;
  std::string selinuxSha256;
  struct stat stat {};
  struct stat statAfter {};
  std::int32_t selinuxLength = -1;
  std::int32_t selinuxErrno = 0;
};

// Opens `path` with openNoFollow and takes its snapshot. Throws a policy code on every
// refusal; the descriptor is closed on every path.
FileSnapshot inspectFile(const std::string& path);

// Equality of the identity fields: device, inode, uid, gid, mode, link count, size,
// modification and status-change times with nanoseconds. Access time is not compared.
bool sameStat(const struct stat& a, const struct stat& b);

}  // namespace ota
