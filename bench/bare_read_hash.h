// The limit of a design that streams a file through one fixed buffer: open, read 16 KiB at a
// time, hash, nothing else. The product's hashing figures are measured against it.
#pragma once

#include <cstddef>
#include <string>

namespace ota::bench {

// The same chunk size as the product's content readers, so that the comparison isolates what
// the product adds (checks, metadata and label reads), not a different system call pattern.
constexpr std::size_t kBareChunkBytes = 16384;

// SHA-256 of the content of `path`, as lowercase hex; empty when the open or a read fails.
std::string bareReadHashHex(const std::string& path);

}  // namespace ota::bench
