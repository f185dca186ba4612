// Lowercase hexadecimal text and SHA-256 digests in that form.
#pragma once

#include <cstddef>
#include <string>

namespace ota {

// Two characters per byte from "0123456789abcdef", high nibble first; empty for count 0.
std::string toLowerHex(const unsigned char* data, std::size_t count);

// One-shot SHA-256 of every byte of `data` (embedded zero bytes included), as toLowerHex.
std::string sha256Hex(const std::string& data);

}  // namespace ota
