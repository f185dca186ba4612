// System properties of a Linux host that stands in for the device: read from a
// build.prop file the way the device's init loads it. Only build_prop_property.cpp and
// its tests include this; everything else calls readSystemProperty.
#pragma once

#include <cstddef>
#include <string>

namespace ota {

// Longest value the device's property service stores (its 92-byte buffer less the NUL).
inline constexpr std::size_t kMaxPropertyValueBytes = 91;
// A larger build.prop is treated as unreadable.
inline constexpr std::size_t kMaxBuildPropBytes = std::size_t{64} * 1024;

// The value `name` has after loading `text` as a build.prop: "key=value" lines split at
// the first "=", key and value trimmed of spaces, tabs and carriage returns (so CRLF files
// read like LF files), lines starting with "#" and lines without "=" skipped. A definition
// whose value is longer than kMaxPropertyValueBytes is ignored, as the device refuses to set
// it. For "ro." names the first accepted definition wins; for others the last one does.
// Empty when the property ends up unset.
std::string findBuildProperty(const std::string& text, const char* name);

// The whole content of the regular file at `path`, opened without following a symbolic
// link at the last component. Empty when the file is missing, not a regular file, cannot be
// read, or is larger than kMaxBuildPropBytes.
std::string readBuildPropFile(const char* path);

}  // namespace ota
