/*
 * Decides from the string alone whether a path is a normalised name below /system/bin/ whose every
 * component is plain and made of a fixed byte set.
 */
#include "fs/system_bin_path.h"

#include <cstddef>
#include <string_view>

#include "fs/no_follow_walk.h"

namespace ota {

namespace {

constexpr char kPrefix[] = "/system/bin/";
constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;
constexpr std::size_t kMaxPathLength = 512;

bool isAllowedByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// A plain component made only of the bytes a system executable's name may hold.
bool isSafeComponent(std::string_view component) {
  if (!isPlainComponent(component)) {
    return false;
  }
  for (const char c : component) {
    if (!isAllowedByte(c)) {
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
  // At least one byte must follow the prefix, so "/system/bin/" alone is refused.
  if (path.size() < kPrefixLength + 1) {
    return false;
  }
  std::size_t position = kPrefixLength;
  for (;;) {
    const std::size_t slash = path.find('/', position);
    const bool last = slash == std::string::npos;
    const std::size_t end = last ? path.size() : slash;
    // Each component runs from position to the next slash or the end, so "a//b" yields an empty
    // component and is refused.
    if (!isSafeComponent(std::string_view(path).substr(position, end - position))) {
      return false;
    }
    if (last) {
      return true;
    }
    position = slash + 1;
    // A trailing slash leaves nothing after it, so "/system/bin/sh/" is refused.
    if (position >= path.size()) {
      return false;
    }
  }
}

}  // namespace ota
