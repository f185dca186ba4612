// Lowercase hexadecimal text, the form of every digest and identity the program writes.
#pragma once

#include <cstddef>
#include <string>

namespace ota {

// Two characters per byte from "0123456789abcdef", high nibble first; empty for count 0.
std::string toLowerHex(const unsigned char* data, std::size_t count);

}  // namespace ota
