// SHA-256 digests as lowercase hex: of bytes in memory, and of a file streamed through one
// fixed buffer.
#pragma once

#include <cstdint>
#include <string>

namespace ota {

// One-shot SHA-256 of every byte of `data` (embedded zero bytes included), as toLowerHex.
std::string sha256Hex(const std::string& data);

enum class StreamHashEnd {
  Complete,     // exactly `expectedSize` bytes hashed; the digest is written
  ReadFailed,   // a read failed; errno is its errno
  Grew,         // more bytes than `expectedSize`; none of them reached the digest
  SizeChanged,  // the file ended before `expectedSize` bytes
};

// Streams the file from its current offset through a 16 KiB buffer into SHA-256 and writes
// the 64-character digest into *hexOut only when the content was exactly `expectedSize` bytes.
StreamHashEnd sha256OfFile(int fd, std::uint64_t expectedSize, std::string* hexOut);

}  // namespace ota
