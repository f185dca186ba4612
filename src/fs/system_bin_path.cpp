#include "fs/system_bin_path.h"

#include <cstddef>
#include <cstring>

namespace ota {

namespace {

constexpr char kPrefix[] = "/system/bin/";
constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;
constexpr std::size_t kMaxPathLength = 512;

bool isAllowedByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

bool isSafeComponent(const std::string& path, std::size_t begin, std::size_t end) {
  const std::size_t length = end - begin;
  if (length == 0) {
    return false;
  }
  if (length == 1 && path[begin] == '.') {
    return false;
  }
  if (length == 2 && path[begin] == '.' && path[begin + 1] == '.') {
    return false;
  }
  for (std::size_t i = begin; i < end; ++i) {
    if (!isAllowedByte(path[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool isSafeSystemBinPath(const std::string& path) {
  if (path.size() < kPrefixLength || path.compare(0, kPrefixLength, kPrefix) != 0) {
    return false;
  }
  if (path.size() > kMaxPathLength) {
    return false;
  }
  if (path.size() < kPrefixLength + 1) {
    return false;
  }
  std::size_t position = kPrefixLength;
  for (;;) {
    const std::size_t slash = path.find('/', position);
    const bool last = slash == std::string::npos;
    const std::size_t end = last ? path.size() : slash;
    if (!isSafeComponent(path, position, end)) {
      return false;
    }
    if (last) {
      return true;
    }
    position = slash + 1;
    if (position >= path.size()) {
      return false;
    }
  }
}

}  // namespace ota
