/*
 * Turns bytes into lowercase hex, two digits per byte, high nibble first.
 */
#include "inspect/hex.h"

namespace ota {

std::string toLowerHex(const unsigned char* data, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // Byte 0xA3 gives "a" then "3".
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0f]);
  }
  return text;
}

}  // namespace ota
