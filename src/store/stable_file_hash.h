// Hashing a file that another party could still change, refusing it if it does.
#pragma once

#include <string>

namespace ota {

// SHA-256 (64 lowercase hex) of a regular, single-link file of 1 to 41,943,040 bytes whose
// identity, size and times do not change while it is read. False (hexOut untouched) otherwise.
bool stableFileSha256Hex(const std::string& path, std::string* hexOut);

// The same checks and hash for a file the caller has already opened (borrowed, not closed),
// read from its current offset.
bool stableDescriptorSha256Hex(int fd, std::string* hexOut);

// True when stableFileSha256Hex succeeds and equals expectedHex byte for byte.
bool fileMatchesSha256(const std::string& path, const std::string& expectedHex);

}  // namespace ota
